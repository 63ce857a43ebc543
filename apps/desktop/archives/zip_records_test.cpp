/*
 * Tests the shared ZIP reader the way its callers drive it, from an archive held whole in memory.
 * The helper `listed` runs the full sequence: find the end record in the tail, try both ZIP64
 * candidates, place the directory, then walk it. It reduces the outcome to "name@offset" strings,
 * or nothing when any step refuses. The cases cover archives behind stubs, archives with bytes
 * after them, broken ZIP64 records, and how a single record's facts take ZIP64 fields and the
 * Unicode name.
 */
#include "apps/desktop/archives/zip_records.hpp"

#include "testing/zip_builder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::archives {
namespace {

using namespace zip_records;

// The names the shared reader lists for an archive held whole in `bytes`, or none when it refuses it.
std::optional<std::vector<std::string>> listed(std::string const& bytes) {
    ReadAt const read_at = [&bytes](std::uint64_t at, std::span<char> out) {
        // The first test keeps `bytes.size() - at` from wrapping round when `at` lies past the
        // end. The second refuses a short read, as ReadAt must: with 100 bytes, asking for 20 at
        // 90 leaves only 10 and fails.
        if (at > bytes.size() || bytes.size() - at < out.size())
            return false;
        std::memcpy(out.data(), bytes.data() + at, out.size());
        return true;
    };
    // Only the last END_SEARCH_LENGTH bytes can hold the end records. A smaller archive is
    // searched whole from 0.
    std::uint64_t const tail_at = bytes.size() > END_SEARCH_LENGTH ? bytes.size() - END_SEARCH_LENGTH : 0;
    auto const end = find_end_record(std::string_view(bytes).substr(tail_at), tail_at);
    if (!end)
        return std::nullopt;
    std::string zip64;
    std::uint64_t zip64_at = 0;
    // Stops at the first candidate whose 56 bytes open with the ZIP64 end signature. When neither
    // does, `zip64` stays empty and `zip64_at` stays 0, which `place_directory` reads as none
    // found.
    for (int which = 0; which < 2 && zip64.empty(); ++which) {
        auto const at = zip64_record_candidate(*end, which);
        std::string record(ZIP64_END_RECORD_LENGTH, '\0');
        if (at && read_at(*at, record) && u32(record, 0) == ZIP64_END_RECORD_SIGNATURE) {
            zip64 = record;
            zip64_at = *at;
        }
    }
    auto const place = place_directory(*end, zip64_at, zip64);
    if (!place)
        return std::nullopt;
    std::vector<std::string> names;
    if (!walk_directory(*place, read_at, [&](std::string_view, RecordFacts const& facts) {
            // The offset here is where the local header lies in the file, already moved by the
            // place's shift. This is why the stub cases expect offsets 23 higher.
            names.push_back(facts.name + "@" + std::to_string(facts.offset));
            return true;
        }))
        return std::nullopt;
    return names;
}

// Rebuilds the archive's end from the classic end record's own directory offset (at 16), size (at
// 12) and total count (at 10). It passes these to `directory_end_records` with its last argument
// true, where the lone end record case passes false.
std::string with_zip64_end(std::string bytes) {
    std::string_view const end = std::string_view(bytes).substr(bytes.size() - END_RECORD_LENGTH);
    std::uint64_t const size = u32(end, 12), offset = u32(end, 16), count = u16(end, 10);
    bytes.resize(bytes.size() - END_RECORD_LENGTH);
    return bytes + testing::directory_end_records(offset, size, count, true);
}

// Where the directory lies, whatever stands before or after the archive, and what is no archive of its own.
TEST(ZipRecords, PlaceTheDirectoryByTheEndRecordsAlone) {
    // The second entry sits at 36: the first local header's 30 bytes, plus the 5 of "a.txt", plus
    // 1 byte of data.
    std::string const two = testing::raw_zip({{"a.txt", "a", {}, {}, {}}, {"b/c.txt", "bc", {}, {}, {}}});
    std::vector<std::string> const names{"a.txt@0", "b/c.txt@36"};
    std::string const stub = "a stub of 23 bytes ....";
    auto shifted = [&](std::uint64_t by) {
        return std::vector<std::string>{"a.txt@" + std::to_string(by), "b/c.txt@" + std::to_string(36 + by)};
    };
    std::string const zip64 = with_zip64_end(two);
    std::string no_zip64_record = zip64;
    // Breaks the first byte of the ZIP64 end record's signature. Neither candidate then holds a
    // valid record, and the locator is left without one.
    no_zip64_record[zip64.size() - END_RECORD_LENGTH - ZIP64_LOCATOR_LENGTH - ZIP64_END_RECORD_LENGTH] = 'X';
    std::string locator_elsewhere = zip64;
    // Byte 8 of the locator starts its 8-byte offset field. Flipping 0x40 moves that offset by 64,
    // so only the second candidate, right before the locator, still finds the record.
    locator_elsewhere[zip64.size() - END_RECORD_LENGTH - ZIP64_LOCATOR_LENGTH + 8] ^= 0x40;
    std::string other_disk = two;
    // Byte 4 of the end record is its disk number. A non-zero value there makes the archive span
    // disks, which is refused.
    other_disk[two.size() - END_RECORD_LENGTH + 4] = 1;
    std::string record_signature = two;
    // Changes one byte of the first directory record's signature, so the walk finds no record
    // where the directory starts.
    record_signature[record_signature.find("PK\x01\x02") + 2] = 9;
    struct Case {
        char const* what;
        std::string bytes;
        std::optional<std::vector<std::string>> names;
    };
    Case const cases[] = {
        {"classic", two, names},
        {"ZIP64", zip64, names},
        {"bytes after the end record", two + std::string(1000, 'x'), names},
        {"ZIP64 and bytes after", zip64 + "PK trailing", names},
        {"behind a stub", stub + two, shifted(stub.size())},
        {"ZIP64 behind a stub", stub + zip64, shifted(stub.size())},
        {"a locator that points elsewhere, its record right before it", locator_elsewhere, names},
        {"a locator without its ZIP64 end record", no_zip64_record, std::nullopt},
        {"another disk", other_disk, std::nullopt},
        {"a record without its signature", record_signature, std::nullopt},
        {"an end record alone", testing::directory_end_records(0, 0, 0, false), std::vector<std::string>{}},
        {"too short for an end record", two.substr(two.size() - 21), std::nullopt},
        {"a directory said to be larger than what stands before the end record",
         [&] {
             std::string bytes = two;
             // Byte 14 is the third byte of the directory size at 12. Setting it to 0x7F makes the
             // size at least 0x7F0000, far more than the bytes before the end record.
             bytes[bytes.size() - END_RECORD_LENGTH + 14] = 0x7F;
             return bytes;
         }(),
         std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(listed(c.bytes), c.names);
    }
}

TEST(ZipRecords, RecordFactsTakeZip64FieldsOfAnyLengthAndTheUnicodeName) {
    auto const record = [](std::string const& name, std::string const& extra, std::uint32_t fill) {
        // The record's directory bytes begin with its fixed header. Offsets 20, 24 and 42 are its
        // compressed size, size and local header offset. Filling all three with 0xFFFFFFFF sends
        // each to the ZIP64 block.
        std::string bytes = testing::raw_zip_records({name, "data", extra, {}, {}}, 0).directory;
        for (std::size_t at : {20u, 24u, 42u})
            if (fill != 0)
                for (std::size_t i = 0; i < 4; ++i)
                    bytes[at + i] = static_cast<char>((fill >> (8 * i)) & 0xFF);
        return bytes;
    };
    auto const le = [](std::uint64_t value, std::size_t width) {
        std::string out;
        for (std::size_t i = 0; i < width; ++i)
            out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        return out;
    };
    // Size, compressed size, offset and the disk number: 28 bytes.
    std::string const full =
        le(1, 2) + le(28, 2) + le(5ull << 32, 8) + le(4ull << 32, 8) + le(7ull << 32, 8) + le(0, 4);
    auto const facts = record_facts(record("a.txt", full, 0xFFFFFFFF));
    EXPECT_EQ(facts.size, 5ull << 32);
    EXPECT_EQ(facts.compressed, 4ull << 32);
    EXPECT_EQ(facts.offset, 7ull << 32);

    // The offset alone with the disk number: 12 bytes.
    std::string bytes = testing::raw_zip_records(
                            {"a.txt", "data", le(1, 2) + le(12, 2) + le(9ull << 32, 8) + le(0, 4), {}, {}}, 0)
                            .directory;
    // Only the offset field is full here, so the 12-byte block holds just the offset and disk
    // number. The size stays the 4 of "data".
    for (std::size_t i = 0; i < 4; ++i)
        bytes[42 + i] = '\xFF';
    auto const offset_only = record_facts(bytes);
    EXPECT_EQ(offset_only.size, 4u);
    EXPECT_EQ(offset_only.offset, 9ull << 32);

    // The stored name is a view into the record, which must outlive the facts.
    auto const unicode_record = record("a.txt", testing::unicode_path_extra("a.txt", "\xC3\xA4.txt"), 0);
    auto const unicode = record_facts(unicode_record);
    EXPECT_EQ(unicode.name, "\xC3\xA4.txt");
    EXPECT_EQ(unicode.stored_name, "a.txt");
    // The block's checksum is that of "a.txt", while the record's stored name is "b.txt". The
    // checksums differ, so the stored name is kept.
    auto const stale = record_facts(record("b.txt", testing::unicode_path_extra("a.txt", "\xC3\xA4.txt"), 0));
    EXPECT_EQ(stale.name, "b.txt") << "a Unicode name for another stored name is passed over";
}

} // namespace
} // namespace quorvel::archives
