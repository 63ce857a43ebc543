/*
 * Tests file_response, and through it parse_byte_range, against real files in a temporary folder,
 * plus is_usable_range_value. Each test writes files, asks for answers and compares status, the
 * full ordered header list and the body; body_of is used on both string and FileRange answers, so
 * in-memory and streamed bodies are checked the same way.
 */
#include "apps/desktop/site/responses.hpp"

#include "apps/desktop/site/test_support.hpp"
#include "testing/fake_site.hpp"

#include <gtest/gtest.h>

namespace quorvel::site {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using test::body_of;

// The headers every non-404 file answer carries, in order, plus Content-Range when given.
Headers range_headers(std::string_view type, std::optional<std::string> content_range) {
    Headers h{{"Content-Type", std::string(type)}, {"Cache-Control", "no-cache"}, {"Accept-Ranges", "bytes"}};
    if (content_range)
        h.emplace_back("Content-Range", *content_range);
    return h;
}

class FileResponseTest : public ::testing::Test {
  protected:
    // Writes the bytes under the test's folder and returns the path.
    std::filesystem::path make(std::string const& name, std::string const& bytes) {
        auto path = m_dir.path() / name;
        test::write_file(path, bytes);
        return path;
    }
    test::TempDir m_dir;
};

TEST_F(FileResponseTest, AnswersOneRangeOfAThousandByteFile) {
    std::string const bytes = testing::pattern_bytes(0, 1000);
    auto const path = make("data.bin", bytes);
    struct Case {
        std::string_view range;
        int status;
        std::uint64_t start, end; // only for 206
    };
    // Marks cases answered with the whole file; start and end are unused there.
    constexpr std::uint64_t WHOLE = UINT64_MAX;
    // Rows cover clipped ends, suffixes, blanks and '+' signs, starts at or past the end (416),
    // and ignored values: reversed, zero suffix, lists, another unit or case, missing numbers and
    // hex. The largest 64-bit start parses and gets 416, while one more overflows and is ignored.
    Case const cases[] = {
        {"bytes=0-99", 206, 0, 99},
        {"bytes=900-", 206, 900, 999},
        {"bytes=-100", 206, 900, 999},
        {"bytes=-5000", 206, 0, 999},
        {"bytes=990-5000", 206, 990, 999},
        {"bytes= 5 - 9", 206, 5, 9},
        {"bytes=+5-+9", 206, 5, 9},
        {" bytes=0-0\t", 206, 0, 0},
        {"bytes=1000-", 416, 0, 0},
        {"bytes=1000-1200", 416, 0, 0},
        {"bytes=500-100", 200, 0, WHOLE},
        {"bytes=-0", 200, 0, WHOLE},
        {"bytes=0-99,200-299", 200, 0, WHOLE},
        {"Bytes=0-99", 200, 0, WHOLE},
        {"items=0-99", 200, 0, WHOLE},
        {"bytes=-", 200, 0, WHOLE},
        {"bytes=5", 200, 0, WHOLE},
        {"bytes=-5-9", 200, 0, WHOLE},
        {"bytes=+-9", 200, 0, WHOLE},
        {"bytes=0x10-", 200, 0, WHOLE},
        {"bytes=18446744073709551616-", 200, 0, WHOLE},
        {"bytes=18446744073709551615-", 416, 0, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.range);
        auto const answer = file_response(path, "image/png", c.range);
        EXPECT_EQ(answer.status, c.status);
        if (c.status == 206) {
            std::string const content_range =
                "bytes " + std::to_string(c.start) + "-" + std::to_string(c.end) + "/1000";
            EXPECT_EQ(answer.headers, range_headers("image/png", content_range));
            EXPECT_EQ(body_of(answer), bytes.substr(c.start, c.end - c.start + 1));
        } else if (c.status == 416) {
            EXPECT_EQ(answer.headers, range_headers("image/png", "bytes */1000"));
            EXPECT_EQ(body_of(answer), "");
        } else {
            EXPECT_EQ(answer.headers, range_headers("image/png", std::nullopt));
            EXPECT_EQ(body_of(answer), bytes);
        }
    }
    auto const whole = file_response(path, "image/png", std::nullopt);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(body_of(whole), bytes);
}

TEST_F(FileResponseTest, LargeFilesAreStreamedFromDiskAndOpenRangesStopAtEightMebibytes) {
    // 20 MiB, so an open range from 0 is cut to 8 MiB and one from 16 MiB ends at the file's end
    // after 4 MiB.
    constexpr std::uint64_t SIZE = 20'971'520;
    auto const path = make("big.bin", testing::pattern_bytes(0, SIZE));

    auto const open = file_response(path, "application/octet-stream", "bytes=0-");
    EXPECT_EQ(open.status, 206);
    EXPECT_EQ(open.header("Content-Range"), "bytes 0-8388607/20971520");
    auto const* range = std::get_if<shell::FileRange>(&open.body);
    // 8 MiB exceeds SMALL_FILE_LIMIT, so the body must be a FileRange over the file.
    ASSERT_NE(range, nullptr) << "a large range must not be read into memory";
    EXPECT_EQ(range->offset, 0u);
    EXPECT_EQ(range->length, 8'388'608u);

    auto const later = file_response(path, "application/octet-stream", "bytes=16777216-");
    EXPECT_EQ(later.header("Content-Range"), "bytes 16777216-20971519/20971520");
    EXPECT_EQ(body_of(later), testing::pattern_bytes(16'777'216, SIZE - 16'777'216));

    auto const whole = file_response(path, "application/octet-stream", std::nullopt);
    EXPECT_EQ(whole.status, 200);
    auto const* all = std::get_if<shell::FileRange>(&whole.body);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->length, SIZE);
}

TEST_F(FileResponseTest, AStreamedAnswerSendsTheFileItCheckedEvenWhenThePathIsReplaced) {
    constexpr std::uint64_t SIZE = 3 * 1024 * 1024;
    auto const path = make("swap.bin", testing::pattern_bytes(0, SIZE));
    // Both answers are built before the swap; the ranged one is 2 MiB and the whole one 3 MiB, so
    // both are FileRange bodies over the descriptor opened then.
    auto const ranged = file_response(path, "application/octet-stream", "bytes=1048576-");
    auto const whole = file_response(path, "application/octet-stream", std::nullopt);
    ASSERT_NE(std::get_if<shell::FileRange>(&whole.body), nullptr);
    // Another file takes the path (an update of the game, or a link planted after the check).
    auto const other = make("other.bin", std::string(SIZE, 'x'));
    // rename puts another file at the path; both answers must still send the original bytes.
    std::filesystem::rename(other, path);
    EXPECT_EQ(body_of(ranged), testing::pattern_bytes(1'048'576, SIZE - 1'048'576));
    EXPECT_EQ(body_of(whole), testing::pattern_bytes(0, SIZE));
}

TEST_F(FileResponseTest, EmptyMissingAndFolderFiles) {
    auto const empty = make("empty.txt", "");
    // On an empty file every range starts at or past the end, so even a suffix gets 416.
    for (std::string_view range : {"bytes=0-", "bytes=-10"}) {
        SCOPED_TRACE(range);
        auto const answer = file_response(empty, "text/plain; charset=utf-8", range);
        EXPECT_EQ(answer.status, 416);
        EXPECT_EQ(answer.header("Content-Range"), "bytes */0");
        EXPECT_EQ(body_of(answer), "");
    }
    auto const whole = file_response(empty, "text/plain; charset=utf-8", std::nullopt);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(body_of(whole), "");

    Headers const not_found{{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-cache"}};
    // A missing file and a folder both give 404 with only the two no-cache headers, with or
    // without a range.
    for (auto const& path : {m_dir.path() / "missing.png", m_dir.path()}) {
        for (std::optional<std::string_view> range : {std::optional<std::string_view>(), {"bytes=0-"}}) {
            SCOPED_TRACE(path.string() + " " + std::string(range.value_or("no range")));
            auto const answer = file_response(path, "image/png", range);
            EXPECT_EQ(answer.status, 404);
            EXPECT_EQ(answer.headers, not_found);
            EXPECT_EQ(body_of(answer), "Not found");
        }
    }
}

TEST(RangeValue, OnlyVisibleAsciiAndTabAreUsable) {
    EXPECT_TRUE(is_usable_range_value("bytes=0-\t9"));
    EXPECT_FALSE(is_usable_range_value("bytes=0-9\r\n"));
    EXPECT_FALSE(is_usable_range_value("bytes=0-9\x7f"));
    // The literal is split so the hex escape ends before "0-9"; otherwise the digit would join the
    // escape.
    EXPECT_FALSE(is_usable_range_value("bytes=\xc2\xa0"
                                       "0-9"));
}

} // namespace
} // namespace quorvel::site
