#pragma once

// Builds ZIP archives in memory with libzip, for tests and the demo's fake site: game packages, damaged or
// hostile archives. Test code only; any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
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

// The end records to put right after a directory of `count` records and `size` bytes that starts at `offset`
// (so they begin at offset + size): with `zip64`, the ZIP64 end record and its locator, then the classic end
// record with every field the ZIP64 one holds at its "see there" value; without, the classic one alone. Both
// say one disk and carry no comment.
std::string directory_end_records(std::uint64_t offset, std::uint64_t size, std::uint64_t count, bool zip64);

// The forms an archive's end records take for a directory of more entries than the classic record counts.
enum class EndShape {
    Zip64,            // the ZIP64 end record and its locator
    ClassicModulo,    // a classic end record counting the entries modulo 65,536
    ClassicLargest,   // a classic end record counting 65,535
    GapBeforeEnd,     // the modulo count, one byte between the directory and the end record
    CopyInTheComment, // the modulo count, the end record again as the archive comment
};

// Writes a stored archive of `count` entries, entry `i` being `entry(i)` (asked for twice: for the local
// records, then for the directory), record by record, so that neither it nor its directory is ever held
// whole; its end records in `shape`. Throws std::runtime_error when it can't be written.
void write_raw_zip(std::filesystem::path const& file, std::uint64_t count,
                   std::function<RawZipEntry(std::uint64_t i)> const& entry,
                   EndShape shape = EndShape::Zip64);

// Such an archive of a manifest, a start page and `count` empty files in folders of a thousand.
void write_empty_entries_zip(std::filesystem::path const& file, std::string const& manifest,
                             std::uint64_t count, EndShape shape);

// An extra block that names an entry in UTF-8 (0x7075, version 1) for the entry stored as `stored_name`.
std::string unicode_path_extra(std::string const& stored_name, std::string const& name);

// The ZIP checksum of `bytes`.
std::uint32_t zip_crc32(std::string const& bytes);

} // namespace quorvel::testing
