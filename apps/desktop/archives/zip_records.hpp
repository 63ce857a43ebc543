#pragma once

// The one reader of a ZIP archive's end records and central directory, shared by the unpacker (over the
// package's file) and the local build (over range requests): where the directory lies, each of its records
// in order, one at a time through a fixed buffer, and what each record says, with the rules both follow for
// what an archive may hold. Nothing here keeps anything per record, so the memory a walk takes is the same
// for ten entries and for ten million. Pure but for the reads it is given.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::archives::zip_records {

inline constexpr std::uint32_t END_RECORD_SIGNATURE = 0x06054b50;
inline constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
inline constexpr std::uint32_t ZIP64_END_RECORD_SIGNATURE = 0x06064b50;
inline constexpr std::uint32_t DIRECTORY_HEADER_SIGNATURE = 0x02014b50;
inline constexpr std::uint32_t LOCAL_HEADER_SIGNATURE = 0x04034b50;
inline constexpr std::size_t END_RECORD_LENGTH = 22;
inline constexpr std::size_t ZIP64_LOCATOR_LENGTH = 20;
inline constexpr std::size_t ZIP64_END_RECORD_LENGTH = 56;
inline constexpr std::size_t DIRECTORY_HEADER_LENGTH = 46;
inline constexpr std::size_t LOCAL_HEADER_LENGTH = 30;
inline constexpr std::uint16_t ZIP64_EXTRA_ID = 0x0001;
// The longest archive comment, which is the most an end record can stand before the file's end.
inline constexpr std::size_t MAX_COMMENT_LENGTH = 65535;
// The file's last bytes that hold the end record, its ZIP64 locator and the ZIP64 end record before that,
// whatever the comment's length.
inline constexpr std::size_t END_SEARCH_LENGTH =
    END_RECORD_LENGTH + MAX_COMMENT_LENGTH + ZIP64_LOCATOR_LENGTH + ZIP64_END_RECORD_LENGTH;

// The compression methods read: stored, deflated and bzip2.
inline constexpr std::uint16_t METHOD_STORED = 0;
inline constexpr std::uint16_t METHOD_DEFLATED = 8;
inline constexpr std::uint16_t METHOD_BZIP2 = 12;

inline std::uint64_t read_le(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value |= std::uint64_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}
inline std::uint16_t u16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(read_le(bytes, at, 2));
}
inline std::uint32_t u32(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint32_t>(read_le(bytes, at, 4));
}
inline std::uint64_t u64(std::string_view bytes, std::size_t at) {
    return read_le(bytes, at, 8);
}

// The data of the first ZIP64 extra block among a header's extra fields, or empty when there is none or its
// length runs past the fields.
std::string_view zip64_extra(std::string_view extra);

// The last end record of an archive, found in its tail.
struct EndRecord {
    std::uint64_t at = 0; // where it starts in the file
    std::uint64_t count = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    bool other_disks = false; // it says the archive spans disks
    // Where the ZIP64 end record lies by the locator right before the end record, when there is one.
    std::optional<std::uint64_t> locator_at;
    std::uint64_t zip64_at = 0;
};

// The end record in `tail`, the file's bytes from `tail_at` to its end: the last of its signature with room
// for its 22 bytes, as unzip and Python's zipfile take it, whatever follows it. None when there is none.
std::optional<EndRecord> find_end_record(std::string_view tail, std::uint64_t tail_at);

// Where a ZIP64 end record may lie, in the order they are tried: where the locator says, then right before
// the locator (an archive behind a stub whose offsets were never adjusted). None without a locator.
std::optional<std::uint64_t> zip64_record_candidate(EndRecord const& end, int which);

// Where the directory lies and how its records are read.
struct DirectoryPlace {
    std::uint64_t start = 0; // where its first record lies in the file
    std::uint64_t size = 0;
    std::uint64_t count = 0;
    bool exact_count = false; // else the records are the count modulo 65,536 (the classic field's reach)
    // What every record's offset is moved by: the bytes of a stub placed before the archive without its
    // offsets being adjusted.
    std::uint64_t shift = 0;
};

// The directory's place by the end record and, when it has a locator, the 56 bytes of the ZIP64 end record
// found at `zip64_at` (empty when none was found at either candidate). The directory always ends where the
// end records begin, so its start is known from its size alone, as zipfile reads it; when the offsets say it
// starts earlier, the archive stands behind a stub and every offset moves by the difference. None when the
// end records can't describe a directory of this file.
std::optional<DirectoryPlace> place_directory(EndRecord const& end, std::uint64_t zip64_at,
                                              std::string_view zip64_record);

// What one record of a central directory says (its fixed header, then its name, extra fields and comment,
// all whole in `record`).
struct RecordFacts {
    // The name the archive gives the entry: the Unicode path block's name (0x7075) when the block is version
    // 1, its checksum is that of the stored name and it is well-formed UTF-8; else the stored name with each
    // NUL made a space.
    std::string name;
    std::string_view stored_name; // into `record`
    // Of the entry's local header: as stored, and in the file (moved by the place's shift) in what
    // `walk_directory` gives.
    std::uint64_t offset = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint32_t crc = 0;
    // The entry's Unix mode bits, when it was made on a system that records them.
    std::optional<std::uint32_t> unix_mode;
    // A field full at 0xFFFFFFFF has no value in the ZIP64 block there is (without one, the field is the
    // value).
    bool short_zip64 = false;
};
RecordFacts record_facts(std::string_view record);

// Whether `facts` describes an entry that an archive from outside may hold: its ZIP64 block whole, not
// encrypted, a method read here, and a stored entry whose two sizes agree. An empty text when it may; else
// why not.
std::string_view refusal_of(RecordFacts const& facts);

// Reads exactly `out.size()` bytes at `at`, or false.
using ReadAt = std::function<bool(std::uint64_t at, std::span<char> out)>;

// Reads the directory's records in order through a fixed buffer and gives each to `each`, with its bytes
// (name, extra fields and comment) and its facts. False as soon as `each` does, a record is not whole within
// the directory, the records don't fill it exactly, their number is not the end records' count, an entry is
// refused (`refusal_of`), or an entry's local header, name and data (as long as the record says) don't lie
// after the entry before and before the directory; true when every record was given.
bool walk_directory(DirectoryPlace const& place, ReadAt const& read_at,
                    std::function<bool(std::string_view record, RecordFacts const& facts)> const& each);

// Whether a name is well-formed UTF-8, as the Unicode path block's must be.
bool is_well_formed_utf8(std::string_view name);

} // namespace quorvel::archives::zip_records
