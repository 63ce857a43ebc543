#pragma once

// File helpers: whole reads, and writes that never leave a truncated file behind. Any thread; they block.

#include "base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// Reads a whole file. Fails with the system's reason (for example "No such file or directory"), whose errno
// value also goes to `error` when one is given.
Result<std::string> read_file(std::filesystem::path const& path, int* error = nullptr);

// Reads a whole file only when it is a regular file of at most `max_bytes` bytes; nothing otherwise (missing,
// unreadable, a folder, a FIFO, a device, larger, or grown past the cap while being read). It is opened
// without blocking, so that a FIFO under the name can't hold the caller waiting for a writer, and a link to a
// device such as /dev/zero is refused before it can feed the caller without end. Links to regular files are
// followed.
std::optional<std::string> read_regular_file(std::filesystem::path const& path, std::uint64_t max_bytes);

// Writes `bytes` to a new temporary file beside `target`, flushes it to disk and renames it over `target`,
// so readers see the old file or the new one, never a part. The temporary file is removed on failure.
Result<void> write_file_atomic(std::filesystem::path const& target, std::string_view bytes);

// A temporary name beside `target` that no other writer of this process or another one uses:
// "." + process id + "." + a process-wide counter + suffix, in the target's folder.
std::filesystem::path unique_temp_path_beside(std::filesystem::path const& target,
                                              std::string_view suffix = ".part");

// Whether `name` is one of `write_file_atomic`'s temporary names (".{pid}.{n}.tmp"), as a crash between its
// steps leaves them.
bool is_atomic_write_leftover(std::string_view name);

// Deletes the regular files in `folder` (not below it) that `write_file_atomic` of an earlier process left
// behind; those of this process, which may be in the middle of a write, stay. Errors are ignored.
void remove_atomic_write_leftovers(std::filesystem::path const& folder);

// Writes all of `bytes` to an open file, going on after interrupted and partial writes; false on an error
// (errno tells which).
bool write_all(int fd, std::string_view bytes);

// Whether an open's errno value means the file is not there for this user (missing, a folder, a loop, a name
// too long, no permission), rather than one the system can't open right now (no descriptor left, an I/O
// error, no memory).
bool means_absent(int err);

// The system's text for an errno value, as a cause for messages.
std::string errno_text(int err);

} // namespace quorvel
