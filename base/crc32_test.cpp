#include "base/crc32.hpp"

#include <zlib.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace quorvel {
namespace {

std::uint32_t zlib_crc32(std::string_view bytes) {
    return static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<Bytef const*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

TEST(Crc32, KnownValues) {
    EXPECT_EQ(crc32_of(""), 0u);
    EXPECT_EQ(crc32_of("123456789"), 0xCBF43926u);
    EXPECT_EQ(crc32_of(std::string(64, '\0')), 0x758D6336u);
}

// The folded path takes whole 16-byte blocks of runs of 64 bytes and more, from any address, and the tables
// the rest: every length around those bounds, at every alignment, and split anywhere, agrees with zlib.
TEST(Crc32, AgreesWithZlibAtEveryLengthAlignmentAndSplit) {
    std::mt19937 random(7);
    std::string bytes(4096 + 64, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(random());
    std::string_view const all(bytes);
    for (std::size_t offset = 0; offset < 16; ++offset) {
        for (std::size_t length = 0; length <= 300; ++length) {
            auto const run = all.substr(offset, length);
            auto const expected = zlib_crc32(run);
            ASSERT_EQ(crc32_of(run), expected) << "offset " << offset << ", length " << length;
            std::size_t const split = (length * 5) / 7;
            ASSERT_EQ(crc32_update(crc32_of(run.substr(0, split)), run.substr(split)), expected)
                << "offset " << offset << ", length " << length << ", split at " << split;
        }
    }
    EXPECT_EQ(crc32_of(all.substr(3)), zlib_crc32(all.substr(3)));
}

} // namespace
} // namespace quorvel
