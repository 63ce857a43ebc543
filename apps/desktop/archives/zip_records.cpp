#include "apps/desktop/archives/zip_records.hpp"

#include "base/crc32.hpp"
#include "base/saturating.hpp"

#include <algorithm>
#include <vector>

namespace quorvel::archives::zip_records {

namespace {

constexpr std::uint16_t UNICODE_PATH_EXTRA_ID = 0x7075;
// What a walk of the directory reads at a time; it holds the longest record (46 bytes and three fields of up
// to 65,535 bytes).
constexpr std::size_t DIRECTORY_BUFFER = 256 * 1024;
constexpr std::uint16_t FLAG_ENCRYPTED = 0x0001;
constexpr std::uint16_t FLAG_STRONG_ENCRYPTION = 0x0040;
constexpr unsigned MADE_ON_UNIX = 3;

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

bool is_well_formed_utf8(std::string_view name) {
    // Printable ASCII, tab, CR and LF, and whole sequences of a lead byte of two to four bytes and its
    // continuation bytes; other bytes, NUL among them, make it another encoding.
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

std::string_view zip64_extra(std::string_view extra) {
    return extra_block(extra, ZIP64_EXTRA_ID);
}

std::optional<EndRecord> find_end_record(std::string_view tail, std::uint64_t tail_at) {
    if (tail.size() < END_RECORD_LENGTH)
        return std::nullopt;
    for (std::size_t at = tail.size() - END_RECORD_LENGTH + 1; at-- > 0;) {
        if (u32(tail, at) != END_RECORD_SIGNATURE)
            continue;
        EndRecord end;
        end.at = tail_at + at;
        end.count = u16(tail, at + 10);
        end.size = u32(tail, at + 12);
        end.offset = u32(tail, at + 16);
        // A ZIP64 archive may leave the classic disk fields at their "see there" value.
        auto const disk = [](std::uint16_t value) { return value != 0 && value != 0xFFFF; };
        end.other_disks =
            disk(u16(tail, at + 4)) || disk(u16(tail, at + 6)) || (u16(tail, at + 8) != u16(tail, at + 10));
        if (at >= ZIP64_LOCATOR_LENGTH && u32(tail, at - ZIP64_LOCATOR_LENGTH) == ZIP64_LOCATOR_SIGNATURE) {
            std::size_t const locator = at - ZIP64_LOCATOR_LENGTH;
            end.locator_at = tail_at + locator;
            end.zip64_at = u64(tail, locator + 8);
            if (u32(tail, locator + 4) != 0 || u32(tail, locator + 16) > 1)
                end.other_disks = true;
        }
        return end;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> zip64_record_candidate(EndRecord const& end, int which) {
    if (!end.locator_at)
        return std::nullopt;
    if (which == 0)
        return end.zip64_at;
    if (which == 1 && *end.locator_at >= ZIP64_END_RECORD_LENGTH &&
        *end.locator_at - ZIP64_END_RECORD_LENGTH != end.zip64_at)
        return *end.locator_at - ZIP64_END_RECORD_LENGTH;
    return std::nullopt;
}

std::optional<DirectoryPlace> place_directory(EndRecord const& end, std::uint64_t zip64_at,
                                              std::string_view zip64_record) {
    if (end.other_disks)
        return std::nullopt;
    DirectoryPlace place{0, end.size, end.count, false, 0};
    std::uint64_t directory_end = end.at;
    if (end.locator_at) {
        // A locator without its record is damage: the classic fields can't be trusted either.
        if (zip64_record.size() < ZIP64_END_RECORD_LENGTH ||
            u32(zip64_record, 0) != ZIP64_END_RECORD_SIGNATURE || zip64_at > *end.locator_at ||
            *end.locator_at - zip64_at < ZIP64_END_RECORD_LENGTH)
            return std::nullopt;
        if (u32(zip64_record, 16) != 0 || u32(zip64_record, 20) != 0 ||
            u64(zip64_record, 24) != u64(zip64_record, 32))
            return std::nullopt;
        place.count = u64(zip64_record, 32);
        place.size = u64(zip64_record, 40);
        place.exact_count = true;
        std::uint64_t const offset = u64(zip64_record, 48);
        directory_end = zip64_at;
        if (place.size > directory_end || offset > directory_end - place.size)
            return std::nullopt;
        place.start = directory_end - place.size;
        place.shift = place.start - offset;
        return place;
    }
    if (place.size > directory_end || end.offset > directory_end - place.size)
        return std::nullopt;
    place.start = directory_end - place.size;
    place.shift = place.start - end.offset;
    return place;
}

RecordFacts record_facts(std::string_view record) {
    RecordFacts facts;
    std::size_t const name_length = u16(record, 28);
    std::string_view const extra = record.substr(DIRECTORY_HEADER_LENGTH + name_length, u16(record, 30));
    facts.flags = u16(record, 8);
    facts.method = u16(record, 10);
    facts.crc = u32(record, 16);
    facts.compressed = u32(record, 20);
    facts.size = u32(record, 24);
    facts.offset = u32(record, 42);
    if ((u16(record, 4) >> 8) == MADE_ON_UNIX)
        facts.unix_mode = u32(record, 38) >> 16;
    // The ZIP64 block holds the size, the compressed size and the offset, each only when its own field is
    // full, in that order; what follows them (the disk number) is not read.
    std::string_view const zip64 = zip64_extra(extra);
    std::size_t field = 0;
    for (std::uint64_t* value : {&facts.size, &facts.compressed, &facts.offset}) {
        if (*value != 0xFFFFFFFF)
            continue;
        if (zip64.size() >= field + 8)
            *value = u64(zip64, field);
        else if (!zip64.empty())
            facts.short_zip64 = true;
        field += 8;
    }
    facts.stored_name = record.substr(DIRECTORY_HEADER_LENGTH, name_length);
    facts.name.assign(facts.stored_name);
    std::replace(facts.name.begin(), facts.name.end(), '\0', ' ');
    std::string_view const unicode = extra_block(extra, UNICODE_PATH_EXTRA_ID);
    if (unicode.size() > 5 && unicode[0] == 1 && u32(unicode, 1) == crc32_of(facts.name) &&
        is_well_formed_utf8(unicode.substr(5)))
        facts.name.assign(unicode.substr(5));
    return facts;
}

std::string_view refusal_of(RecordFacts const& facts) {
    if (facts.short_zip64)
        return "a ZIP64 block too short for its fields";
    if ((facts.flags & (FLAG_ENCRYPTED | FLAG_STRONG_ENCRYPTION)) != 0)
        return "an encrypted entry";
    if (facts.method != METHOD_STORED && facts.method != METHOD_DEFLATED && facts.method != METHOD_BZIP2)
        return "an entry compressed by a method Quorvel doesn't read";
    if (facts.method == METHOD_STORED && facts.compressed != facts.size)
        return "a stored entry whose sizes differ";
    return {};
}

bool walk_directory(DirectoryPlace const& place, ReadAt const& read_at,
                    std::function<bool(std::string_view record, RecordFacts const& facts)> const& each) {
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(DIRECTORY_BUFFER, place.size)));
    std::uint64_t const end = place.start + place.size;
    std::uint64_t buffer_at = place.start;
    std::size_t held = 0;
    std::uint64_t at = place.start;
    // Makes [at, at + length) held, or false when it runs past the directory or can't be read.
    auto const hold = [&](std::size_t length) {
        if (end - at < length)
            return false;
        if (at - buffer_at + length <= held)
            return true;
        buffer_at = at;
        held = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - at));
        return read_at(at, std::span<char>(buffer.data(), held));
    };
    std::uint64_t records = 0;
    std::uint64_t previous_end = 0;
    while (at < end) {
        if (!hold(DIRECTORY_HEADER_LENGTH))
            return false;
        std::string_view const header(buffer.data() + (at - buffer_at), DIRECTORY_HEADER_LENGTH);
        if (u32(header, 0) != DIRECTORY_HEADER_SIGNATURE)
            return false;
        std::size_t const length = DIRECTORY_HEADER_LENGTH + std::size_t(u16(header, 28)) +
                                   std::size_t(u16(header, 30)) + std::size_t(u16(header, 32));
        if (!hold(length))
            return false;
        std::string_view const record(buffer.data() + (at - buffer_at), length);
        ++records;
        if (place.exact_count && records > place.count)
            return false;
        RecordFacts facts = record_facts(record);
        // Each entry's local header, name and data, as far as the directory tells them, lie after those of
        // the entry before it and end before the directory: no two entries share a byte. The check needs only
        // the entry before, which is what makes it constant; it asks for the directory in the file's order,
        // which is how every archiver writes it.
        if (!refusal_of(facts).empty() || facts.offset > place.start - place.shift)
            return false;
        facts.offset += place.shift;
        std::uint64_t const least_end =
            saturating_add(facts.offset + LOCAL_HEADER_LENGTH + facts.stored_name.size(), facts.compressed);
        if (facts.offset < previous_end || least_end > place.start)
            return false;
        previous_end = least_end;
        if (!each(record, facts))
            return false;
        at += length;
    }
    if (place.exact_count)
        return records == place.count;
    // The classic field holds the count modulo 65,536, or its largest value, which also sends readers to
    // ZIP64 records that may be missing: the records walked are then the count.
    return records % 65536 == place.count || place.count == 0xFFFF;
}

} // namespace quorvel::archives::zip_records
