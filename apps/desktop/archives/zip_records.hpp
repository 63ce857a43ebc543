#pragma once

// The fixed parts of a ZIP archive's records that Quorvel reads or writes itself, beside the archive reader:
// the signatures and lengths of the end records and of a central directory's file headers, little-endian
// fields, and the end records that present part of a directory as a whole one. Pure.

#include <cstddef>
#include <cstdint>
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

// What the archive reader takes from one record of a central directory (its fixed header, then its name,
// extra fields and comment, all whole in `record`), worked out from the bytes alone.
struct RecordFacts {
    // The name the reader reports: the Unicode path block's name (0x7075) when the block is version 1, its
    // checksum is that of the stored name and it is well-formed UTF-8; else the stored name with each NUL
    // made a space.
    std::string name;
    std::size_t stored_name_length = 0;
    std::uint64_t offset = 0; // of the entry's local header
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
};
RecordFacts record_facts(std::string_view record);

// The end records to put right after a directory of `count` records and `size` bytes that starts at `offset`
// (so they begin at offset + size): with `zip64`, the ZIP64 end record and its locator, then the classic end
// record with every field the ZIP64 one holds at its "see there" value; without, the classic one alone.
// Both say one disk. The classic record carries a comment of `comment_length` NUL bytes: at the longest, no
// end record can stand before it and still have its comment reach the end, and a reader looking for one
// searches no further back than it.
std::string directory_end_records(std::uint64_t offset, std::uint64_t size, std::uint64_t count, bool zip64,
                                  std::size_t comment_length = 0);

} // namespace quorvel::archives::zip_records
