#include "apps/desktop/archives/zip_records.hpp"

namespace quorvel::archives::zip_records {

namespace {

void put_le(std::string& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

} // namespace

std::string_view zip64_extra(std::string_view extra) {
    std::size_t block = 0;
    while (extra.size() - block >= 4) {
        std::size_t const data_size = u16(extra, block + 2);
        if (extra.size() - block - 4 < data_size)
            return {};
        if (u16(extra, block) == ZIP64_EXTRA_ID)
            return extra.substr(block + 4, data_size);
        block += 4 + data_size;
    }
    return {};
}

bool needs_zip64_end(std::uint64_t offset, std::uint64_t size, std::uint64_t count) {
    return offset >= 0xFFFFFFFF || size >= 0xFFFFFFFF || count >= 0xFFFF;
}

std::string directory_end_records(std::uint64_t offset, std::uint64_t size, std::uint64_t count, bool zip64) {
    std::string out;
    std::uint64_t const end = offset + size;
    if (zip64) {
        put_le(out, ZIP64_END_RECORD_SIGNATURE, 4);
        put_le(out, ZIP64_END_RECORD_LENGTH - 12, 8); // the record's length past this field
        put_le(out, 45, 2);                           // made by: version 4.5
        put_le(out, 45, 2);                           // needed to read: 4.5, for ZIP64
        put_le(out, 0, 4);                            // this disk
        put_le(out, 0, 4);                            // the disk the directory starts on
        put_le(out, count, 8);                        // records on this disk
        put_le(out, count, 8);                        // records in all
        put_le(out, size, 8);
        put_le(out, offset, 8);
        put_le(out, ZIP64_LOCATOR_SIGNATURE, 4);
        put_le(out, 0, 4);   // the disk of the ZIP64 end record
        put_le(out, end, 8); // where it starts
        put_le(out, 1, 4);   // disks in all
    }
    put_le(out, END_RECORD_SIGNATURE, 4);
    put_le(out, 0, 2); // this disk
    put_le(out, 0, 2); // the disk the directory starts on
    put_le(out, zip64 ? 0xFFFF : count, 2);
    put_le(out, zip64 ? 0xFFFF : count, 2);
    put_le(out, zip64 ? 0xFFFFFFFF : size, 4);
    put_le(out, zip64 ? 0xFFFFFFFF : offset, 4);
    put_le(out, 0, 2); // no comment
    return out;
}

} // namespace quorvel::archives::zip_records
