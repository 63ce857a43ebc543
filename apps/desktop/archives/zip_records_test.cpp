#include "apps/desktop/archives/zip_records.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::archives {
namespace {

TEST(ZipEndRecords, PointPastFourGiBThroughTheZip64Records) {
    using namespace zip_records;
    std::uint64_t const offset = (5ull << 30) + 7, size = 300, count = 9;
    std::string const records = directory_end_records(offset, size, count, true);
    ASSERT_EQ(records.size(), ZIP64_END_RECORD_LENGTH + ZIP64_LOCATOR_LENGTH + END_RECORD_LENGTH);
    std::string_view const zip64(records), locator = zip64.substr(ZIP64_END_RECORD_LENGTH),
                                           end = locator.substr(ZIP64_LOCATOR_LENGTH);
    EXPECT_EQ(u32(zip64, 0), ZIP64_END_RECORD_SIGNATURE);
    EXPECT_EQ(u64(zip64, 4), ZIP64_END_RECORD_LENGTH - 12);
    EXPECT_EQ(u32(zip64, 16), 0u);
    EXPECT_EQ(u32(zip64, 20), 0u);
    EXPECT_EQ(u64(zip64, 24), count);
    EXPECT_EQ(u64(zip64, 32), count);
    EXPECT_EQ(u64(zip64, 40), size);
    EXPECT_EQ(u64(zip64, 48), offset);
    EXPECT_EQ(u32(locator, 0), ZIP64_LOCATOR_SIGNATURE);
    EXPECT_EQ(u64(locator, 8), offset + size) << "the ZIP64 record starts where the directory ends";
    EXPECT_EQ(u32(locator, 16), 1u);
    EXPECT_EQ(u32(end, 0), END_RECORD_SIGNATURE);
    EXPECT_EQ(u16(end, 8), 0xFFFF);
    EXPECT_EQ(u16(end, 10), 0xFFFF);
    EXPECT_EQ(u32(end, 12), 0xFFFFFFFFu);
    EXPECT_EQ(u32(end, 16), 0xFFFFFFFFu);
    EXPECT_EQ(u16(end, 20), 0) << "no comment";

    std::string const classic = directory_end_records(1000, size, count, false);
    ASSERT_EQ(classic.size(), END_RECORD_LENGTH);
    EXPECT_EQ(u16(classic, 10), count);
    EXPECT_EQ(u32(classic, 12), size);
    EXPECT_EQ(u32(classic, 16), 1000u);
}

} // namespace
} // namespace quorvel::archives
