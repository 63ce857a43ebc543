#include "apps/desktop/archives/zip_records.hpp"

#include "base/crc32.hpp"

#include <algorithm>

namespace quorvel::archives::zip_records {

namespace {

constexpr std::uint16_t UNICODE_PATH_EXTRA_ID = 0x7075;

void put_le(std::string& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Whether the reader takes `name` as UTF-8: printable ASCII, tab, CR and LF, and whole sequences of a lead
// byte of two to four bytes and its continuation bytes (other bytes, NUL among them, make it another
// encoding).
bool well_formed_name(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto const byte = static_cast<unsigned char>(name[i]);
        if ((byte > 31 && byte < 128) || byte == '\r' || byte == '\n' || byte == '\t')
            continue;
        std::size_t const more = (byte & 0xE0) == 0xC0   ? 1
                                 : (byte & 0xF0) == 0xE0 ? 2
                                 : (byte & 0xF8) == 0xF0 ? 3
                                                         : 0;
        if (more == 0 || i + more >= name.size())
            return false;
        for (std::size_t j = 1; j <= more; ++j)
            if ((static_cast<unsigned char>(name[i + j]) & 0xC0) != 0x80)
                return false;
        i += more;
    }
    return true;
}

std::string_view extra_block(std::string_view extra, std::uint16_t id) {
    std::size_t block = 0;
    while (extra.size() - block >= 4) {
        std::size_t const data_size = u16(extra, block + 2);
        if (extra.size() - block - 4 < data_size)
            return {};
        if (u16(extra, block) == id)
            return extra.substr(block + 4, data_size);
        block += 4 + data_size;
    }
    return {};
}

} // namespace

std::string_view zip64_extra(std::string_view extra) {
    return extra_block(extra, ZIP64_EXTRA_ID);
}

RecordFacts record_facts(std::string_view record) {
    RecordFacts facts;
    facts.stored_name_length = u16(record, 28);
    std::string_view const extra =
        record.substr(DIRECTORY_HEADER_LENGTH + facts.stored_name_length, u16(record, 30));
    facts.method = u16(record, 10);
    facts.crc = u32(record, 16);
    facts.compressed = u32(record, 20);
    facts.size = u32(record, 24);
    facts.offset = u32(record, 42);
    // The ZIP64 block holds the size, the compressed size and the offset, each only when its own field is
    // full, in that order.
    std::string_view const zip64 = zip64_extra(extra);
    std::size_t field = 0;
    for (std::uint64_t* value : {&facts.size, &facts.compressed, &facts.offset}) {
        if (*value != 0xFFFFFFFF)
            continue;
        if (zip64.size() >= field + 8)
            *value = u64(zip64, field);
        field += 8;
    }
    facts.name.assign(record.substr(DIRECTORY_HEADER_LENGTH, facts.stored_name_length));
    std::replace(facts.name.begin(), facts.name.end(), '\0', ' ');
    std::string_view const unicode = extra_block(extra, UNICODE_PATH_EXTRA_ID);
    if (unicode.size() > 5 && unicode[0] == 1 && u32(unicode, 1) == crc32_of(facts.name) &&
        well_formed_name(unicode.substr(5)))
        facts.name.assign(unicode.substr(5));
    return facts;
}

std::string directory_end_records(std::uint64_t offset, std::uint64_t size, std::uint64_t count, bool zip64,
                                  std::size_t comment_length) {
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
    put_le(out, comment_length, 2);
    out.append(comment_length, '\0');
    return out;
}

} // namespace quorvel::archives::zip_records
