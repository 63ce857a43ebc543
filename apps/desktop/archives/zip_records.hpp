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

// Whether a directory of `count` records and `size` bytes from `offset` needs the ZIP64 end records: one of
// the three does not fit the classic end record's fields.
bool needs_zip64_end(std::uint64_t offset, std::uint64_t size, std::uint64_t count);

// The end records to put right after a directory of `count` records and `size` bytes that starts at `offset`
// (so they begin at offset + size): with `zip64`, the ZIP64 end record and its locator, then the classic end
// record with every field the ZIP64 one holds at its "see there" value; without, the classic one alone.
// Neither carries a comment, and both say one disk.
std::string directory_end_records(std::uint64_t offset, std::uint64_t size, std::uint64_t count, bool zip64);

} // namespace quorvel::archives::zip_records
