/*
 * Checks the plug-in's pure helpers against fixed inputs: SipHash values, game window labels, the
 * text helpers, the local-URL test, numbering of taken file names and the choice of a download's
 * file name.
 */
#include "plugins/orx/open_game.hpp"
#include "plugins/orx/orx.hpp"
#include "plugins/orx/recent.hpp"
#include "plugins/orx/siphash.hpp"
#include "plugins/orx/text_util.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

namespace quorvel::orx {
namespace {

namespace fs = std::filesystem;

TEST(SipHash, MatchesKnownValues) {
    std::string key, message;
    // The key bytes are 0 to 15, read little-endian into the two key words below, and the message
    // bytes are 0 to 14.
    for (int i = 0; i < 16; ++i)
        key.push_back(static_cast<char>(i));
    for (int i = 0; i < 15; ++i)
        message.push_back(static_cast<char>(i));
    // The reference SipHash-2-4 vector for key 00..0f and the 15-byte message 00..0e.
    EXPECT_EQ(siphash(2, 4, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, message), 0xa129ca6149be45e5ULL);
    // These two values pin the zero-key SipHash-1-3 variant on a short input and on one longer
    // than a block.
    EXPECT_EQ(siphash13_zero_keys("abc"), 0xc03bc3a0042630f2ULL);
    EXPECT_EQ(siphash13_zero_keys("0123456789abcdef-long-text"), 0x12b62ca195d20c17ULL);
}

TEST(GameWindowLabel, HashesTheFolderTextWithItsEndMarker) {
    struct Case {
        char const* dir;
        char const* label;
    };
    // Each label is "game-" followed by 16 hex digits, and even the empty folder text gets one.
    constexpr Case CASES[] = {{"/home/me/game", "game-fa1df3cdd756e593"},
                              {"C:\\Games\\x", "game-c6cddc864b1f5653"},
                              {"", "game-30406ea523c53def"}};
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.dir);
        EXPECT_EQ(game_window_label(c.dir), c.label);
    }
    // A trailing separator gives a different label: the folder text is not normalised before
    // hashing.
    EXPECT_NE(game_window_label("/home/me/game/"), game_window_label("/home/me/game"));
}

TEST(TextUtil, LossyTrimmedAndCutText) {
    // Two bad bytes give two replacements each, and a cut-off two-byte or three-byte prefix of a
    // longer sequence gives one.
    EXPECT_EQ(lossy_utf8("ok \xff\xfe x \xe2\x82 y \xf0\x9f\x98"),
              "ok \xEF\xBF\xBD\xEF\xBF\xBD x \xEF\xBF\xBD y \xEF\xBF\xBD");
    EXPECT_EQ(lossy_utf8("caf\xc3\xa9"), "caf\xc3\xa9");
    // U+3000 and U+00A0 count as white space along with the ASCII spaces.
    EXPECT_EQ(trim_white_space("\u3000 \t text \n\u00a0"), "text");
    EXPECT_EQ(trim_white_space(" \n "), "");
    EXPECT_EQ(first_chars("\xc3\xa9t\xc3\xa9", 2), "\xc3\xa9t");
    EXPECT_EQ(first_chars("ab", 5), "ab");
    // Only whole repeats of the affix are removed: "A" stays because it does not match.
    EXPECT_EQ(strip_suffixes("A · ORX · ORX", " · ORX"), "A");
    EXPECT_EQ(strip_prefixes("error: error: x", "error: "), "x");
}

TEST(IsLocalUrl, OnlyLocalhostAndTheIpv4Loopback) {
    struct Case {
        char const* url;
        bool local;
    };
    constexpr Case CASES[] = {{"http://localhost:3000/", true},
                              {"https://127.0.0.1/x", true},
                              {"http://LOCALHOST/", true},
                              {"http://[::1]/", false},
                              {"http://localhost.evil/", false},
                              {"http://127.0.0.2/", false},
                              {"about:blank", false}};
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_local_url(c.url), c.local);
    }
}

TEST(UniqueFilePath, NumbersTakenNamesBeforeTheExtension) {
    quorvel::testing::TempDir tmp;
    for (char const* taken :
         {"report.pdf", "report (1).pdf", "archive.tar.gz", ".profile", "notes", "memo.", "download"})
        quorvel::testing::write_test_file(tmp.path() / taken, "");
    struct Case {
        char const* name;
        char const* path;
    };
    // The number goes before the last extension and counts up past taken numbers. A leading-dot
    // name counts as having no extension, and a trailing dot stays after the number.
    constexpr Case CASES[] = {{"report.pdf", "report (2).pdf"}, {"archive.tar.gz", "archive.tar (1).gz"},
                              {".profile", ".profile (1)"},     {"notes", "notes (1)"},
                              {"memo.", "memo (1)."},           {"free.txt", "free.txt"}};
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unique_file_path(tmp.path(), c.name), tmp.path() / c.path);
    }
}

TEST(DownloadFileName, ProposedNameElseTheUrlsLastSegmentElseDownload) {
    struct Case {
        char const* proposed;
        char const* url;
        char const* name;
    };
    // The proposed path's last component wins. Otherwise the URL's last path segment is used, with
    // its query dropped and percent escapes kept. An empty or ".." result falls back to
    // "download".
    constexpr Case CASES[] = {{"/tmp/a/b.zip", "http://x/c.zip", "b.zip"},
                              {"", "http://x/dir/c%20d.zip?q=1", "c%20d.zip"},
                              {"/tmp/a/", "http://x/dir/", "download"},
                              {"", "http://x/dir/..", "download"},
                              {"..", "data:text/plain,hi", "download"}};
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(download_file_name(c.proposed, c.url), c.name);
    }
}

} // namespace
} // namespace quorvel::orx
