#pragma once

// Reading ZIP archives that come from outside (game packages, editor components) and unpacking them into a
// folder without ever writing outside it: names that are absolute, carry a drive or climb above the top are
// passed over, links are refused, no entry is written past the size the archive declares for it, and the
// blocks and inodes the entries need must fit the free room of the folder's disk before the first byte is
// written. Each caller keeps its own file modes and texts through `UnpackRules`.
//
// An `Archive` belongs to one thread at a time; everything here blocks (the run time's blocking pool).

#include "apps/desktop/archives/byte_source.hpp"
#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct zip;
struct zip_file;

namespace quorvel::archives {

// How many directory records are read at a time from an archive of more entries than this: such an archive is
// read one slice of its directory after another, so that the reader's records never grow with the number of
// entries (some 300 bytes each). Whole or in slices, what the reader opens is compared record by record with
// Quorvel's own walk of the directory, so both readings see the same entries. An archive whose end records
// don't place its directory is read whole only up to this many entries, and refused past it.
inline constexpr std::size_t ARCHIVE_SLICE_ENTRIES = 16384;
// Tests read small archives a few records at a time; 0 puts the usual slice back. The bound on archives whose
// directory isn't placed stays the usual slice.
void set_archive_slice_entries_for_testing(std::size_t entries);

struct ArchiveSlices;

// Why an entry could not be copied: the reader's checksum failure, or bytes other than the declared size, are
// "invalid data", a damaged archive.
struct UnpackError {
    bool invalid_data = false;
    std::string text;
};

// How an unpack failed, so that each caller can say what becomes of the folder.
enum class UnpackStep {
    OpenEntry, // an entry could not be opened; the reader's text
    Create,    // a folder or file could not be created; the system's text
    Link,      // the archive holds a link; the caller's text
    NoSpace,   // the entries don't fit the disk (found before the first write, or when one can't be made)
    Copy,      // an entry's bytes could not be copied (damaged, or a write failed); the caller's text
    Stopped,   // `UnpackRules::stop` said to stop; UNPACK_STOPPED
};

// The text of an unpack that `UnpackRules::stop` ended.
inline constexpr char const* UNPACK_STOPPED = "The unpacking was stopped because the application is closing.";
struct UnpackFailure {
    UnpackStep step;
    UserError error;
};

// What differs between the kinds of archive.
struct UnpackRules {
    // The mode of a new file, from the entry's Unix mode bits when the archive records them.
    std::function<unsigned(std::optional<std::uint32_t> unix_mode)> file_mode;
    // The message for a link entry, given its enclosed path.
    std::function<std::string(std::string_view path)> link_message;
    // The message for an entry that could not be copied, or for a disk too small ("No space left on device",
    // with the path of the entry that would not fit).
    std::function<std::string(std::string_view path, UnpackError const& error)> copy_message;
    // Whether to stop (the program is closing): asked between entries and between the chunks of an entry;
    // true fails the unpack with `UnpackStep::Stopped`. None never stops.
    std::function<bool()> stop;
};

// An entry's bytes as a stream; the checksum failure arrives with its last read. Readers bound what they
// take from it themselves.
class ArchiveEntryStream final : public ByteSource {
  public:
    ~ArchiveEntryStream() override;
    ArchiveEntryStream(ArchiveEntryStream&& other) noexcept;
    ArchiveEntryStream& operator=(ArchiveEntryStream&&) = delete;
    Result<std::size_t> read(std::span<char> buffer) override;

  private:
    friend class Archive;
    explicit ArchiveEntryStream(zip_file* file, zip* owner = nullptr) : m_file(file), m_owner(owner) {}
    zip_file* m_file;
    // The reader's archive of this one entry, closed with it; none when the entry is read from the Archive's.
    zip* m_owner;
};

// An archive opened for reading, closed when it goes.
class Archive {
  public:
    // Opens `file`: its own failure is the system's text, an archive that can't be read is `not_an_archive`.
    static Result<Archive> open(std::filesystem::path const& file, std::string_view not_an_archive);

    Archive(Archive&&) noexcept;
    Archive& operator=(Archive&&) noexcept;
    ~Archive();

    // The last entry of exactly this name (at the top, compared as stored), the one unpacking leaves, or none
    // when it is missing or can't be opened. It is read while the archive is open.
    std::optional<ArchiveEntryStream> open_entry(std::string_view name);

    // Unpacks every entry, in the archive's order, into the existing folder `folder`. An entry whose path
    // repeats an earlier one's replaces that file.
    Expected<void, UnpackFailure> unpack_into(std::filesystem::path const& folder, UnpackRules const& rules);

  private:
    Archive(zip* archive, bool repeated_names, std::shared_ptr<ArchiveSlices const> slices);
    zip* m_archive;
    bool m_repeated_names; // some entries share a name: the last of them is the one that counts
    // The file and its directory, when the end records place it. For an archive of more entries than a
    // slice, m_archive is none, and each slice is opened when read.
    std::shared_ptr<ArchiveSlices const> m_slices;
};

// The path an entry's name encloses, with both "/" and "\" separating segments: none for a name with a NUL, a
// root, a drive or ":", or a ".." that climbs above the top; "." and empty segments count for nothing.
std::optional<std::filesystem::path> enclosed_entry_path(std::string_view name);

// The free room of the disk that holds `folder`: bytes, the size of a block (every file and folder takes at
// least one) and the inodes left, when the disk counts them.
struct DiskRoom {
    DiskRoom(std::uint64_t free_bytes, std::uint64_t block_size = 1,
             std::optional<std::uint64_t> free_inodes = std::nullopt)
        : bytes(free_bytes), block(block_size), inodes(free_inodes) {}
    std::uint64_t bytes;
    std::uint64_t block;
    std::optional<std::uint64_t> inodes;
};
// None when the room can't be learnt (then nothing is refused).
using FreeSpaceProbe = std::function<std::optional<DiskRoom>(std::filesystem::path const& folder)>;
// Tests give a small disk; an empty probe puts the real one back.
void set_free_space_probe_for_testing(FreeSpaceProbe probe);

} // namespace quorvel::archives
