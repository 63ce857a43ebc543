#pragma once

// Builds ZIP archives in memory with libzip, for tests and the demo's fake site: game packages, damaged or
// hostile archives. Test code only; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

struct ZipEntry {
    std::string name; // as the archive records it, unchanged (so "../x" and "/x" can be made too)
    std::string data;
    std::optional<std::uint32_t> unix_mode; // with the file type bits, e.g. S_IFLNK | 0777
};

enum class ZipCompression { Store, Deflate };

// The bytes of an archive of the entries, in this order. Stored entries keep their bytes as they are, so that
// a test can find and damage one. Throws std::runtime_error when libzip refuses an entry.
std::string make_zip(std::vector<ZipEntry> const& entries,
                     ZipCompression compression = ZipCompression::Store);

// An entry of `text` followed by `size` copies of the byte `fill`, made while the archive is written and
// never held whole.
struct FilledZipEntry {
    std::string name;
    std::string text;
    std::uint64_t size = 0;
    char fill = 0;
};

// Writes an archive of such entries, deflated quickly, to `file`: a small file can hold huge entries.
// Throws std::runtime_error when libzip refuses.
void write_filled_zip(std::filesystem::path const& file, std::vector<FilledZipEntry> const& entries);

// An entry of an archive written byte by byte, stored, for archives that libzip would not write.
struct RawZipEntry {
    std::string name; // stored in both headers
    std::string data;
    std::string extra;                          // extra fields, in both headers
    std::string comment;                        // the directory record's comment
    std::optional<std::uint32_t> declared_size; // put in both headers in place of the data's size
};

// The two records of such an entry: its local header followed by its name, extra fields and data, and its
// directory record, for a local header that begins `offset` bytes into the archive.
struct RawZipRecords {
    std::string local;
    std::string directory;
};
RawZipRecords raw_zip_records(RawZipEntry const& entry, std::uint64_t offset);

// The bytes of a stored archive of the entries, in this order, its end record carrying `comment`.
std::string raw_zip(std::vector<RawZipEntry> const& entries, std::string const& comment = {});

// An extra block that names an entry in UTF-8 (0x7075, version 1) for the entry stored as `stored_name`.
std::string unicode_path_extra(std::string const& stored_name, std::string const& name);

// The ZIP checksum of `bytes`.
std::uint32_t zip_crc32(std::string const& bytes);

} // namespace quorvel::testing
