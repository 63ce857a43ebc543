/*
 * Tests URL splitting, the escape decoding of routing_path, safe file lookups below a temporary
 * root, the Hub index answers and the names of kept copies. Most tests walk a table of cases, each
 * under SCOPED_TRACE so a failure names its input. One test lowers the open-descriptor limit so
 * that opening fails for a file that is there, checks that the three file readers report the
 * system's reason, and restores the limit before any assertion.
 */
#include "apps/desktop/site/site_files.hpp"

#include "apps/desktop/site/proxy.hpp"
#include "apps/desktop/site/responses.hpp"
#include "apps/desktop/site/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

namespace quorvel::site {
namespace {

TEST(RequestUrl, KeepsThePathAsItArrivedAndTheQueryApart) {
    struct Case {
        std::string_view url;
        std::string_view path;
        std::optional<std::string_view> query;
    };
    // These cases cover a dropped fragment, kept percent escapes and "%2e%2e", only the first "?"
    // splitting, a missing path becoming "/", and a relative URL passing through unchanged.
    Case const cases[] = {
        {"quorvel://localhost/api/games?page=2", "/api/games", "page=2"},
        {"quorvel://localhost", "/", std::nullopt},
        {"quorvel://localhost?x", "/", "x"},
        {"quorvel://localhost/a?", "/a", ""},
        {"quorvel://localhost/g/abc/1.0/a%20b.png#top", "/g/abc/1.0/a%20b.png", std::nullopt},
        {"quorvel://localhost/a/%2e%2e/b?q=1?2", "/a/%2e%2e/b", "q=1?2"},
        {"/relative/path?y", "/relative/path", "y"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        auto const target = split_request_url(c.url);
        EXPECT_EQ(target.path, c.path);
        EXPECT_EQ(target.query, c.query);
    }
}

TEST(RoutingPath, DecodesEscapesAndReplacesInvalidUtf8) {
    struct Case {
        std::string_view received;
        std::string_view decoded;
    };
    // Bad escapes such as "%zz" or a trailing "%" stay literal. Each invalid UTF-8 piece becomes
    // U+FFFD (EF BF BD): "%C0%AF" gives two, a surrogate three, and a cut sequence one.
    Case const cases[] = {
        {"/a%20b.png", "/a b.png"},
        {"/100%", "/100%"},
        {"/%zz%4", "/%zz%4"},
        {"/%C3%A9t%C3%A9", "/\xC3\xA9t\xC3\xA9"},
        {"/%FF", "/\xEF\xBF\xBD"},
        {"/%E2%82", "/\xEF\xBF\xBD"}, // a cut sequence is one replacement
        {"/%E2%82x", "/\xEF\xBF\xBDx"},
        {"/%ED%A0%80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // a surrogate is not a start
        {"/%F0%9F%98%80", "/\xF0\x9F\x98\x80"},
        {"/%C0%AF", "/\xEF\xBF\xBD\xEF\xBF\xBD"}, // an overlong "/" is no "/"
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.received);
        EXPECT_EQ(routing_path(c.received), c.decoded);
    }
}

TEST(SiteFile, ReadsSafePathsAndFolderIndexes) {
    test::TempDir dir;
    test::write_file(dir.path() / "index.html", "<p>home</p>");
    test::write_file(dir.path() / "assets" / "app.js", "go()");
    test::write_file(dir.path() / "docs" / "index.html", "<p>docs</p>");
    // This file sits beside the temporary folder, and its name begins with the folder's name. The
    // "/../" look-up at the end must still miss it.
    auto const outside = dir.path().parent_path() / (dir.path().filename().string() + "-secret.txt");
    test::write_file(outside, "no");

    struct Case {
        std::string_view url_path;
        std::optional<std::string_view> bytes;
        std::string_view type;
    };
    // "/assets" fails because that folder has no index.html. A ".." or "." segment and a backslash
    // are refused as unsafe.
    Case const cases[] = {
        {"/", "<p>home</p>", "text/html; charset=utf-8"},
        {"", "<p>home</p>", "text/html; charset=utf-8"},
        {"///assets//app.js", "go()", "text/javascript; charset=utf-8"},
        {"/docs", "<p>docs</p>", "text/html; charset=utf-8"},
        {"/assets", std::nullopt, ""},
        {"/missing.css", std::nullopt, ""},
        {"/assets/../index.html", std::nullopt, ""},
        {"/./index.html", std::nullopt, ""},
        {"/a\\b", std::nullopt, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url_path);
        auto const file = read_site_file(dir.path(), c.url_path);
        ASSERT_EQ(file.has_value(), c.bytes.has_value());
        if (file) {
            EXPECT_EQ(file->bytes, *c.bytes);
            EXPECT_EQ(file->content_type, c.type);
        }
    }
    EXPECT_FALSE(read_site_file(dir.path(), "/../" + outside.filename().string()));
    // Removed by hand because it lies outside the TempDir that cleans up after itself.
    std::filesystem::remove(outside);
}

TEST(HubIndex, AnswersTheIndexOrTheMissingHubText) {
    test::TempDir dir;
    auto const missing = hub_index_response(dir.path());
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(missing.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(test::body_of(missing),
              "The Hub is missing from this app. Run `bun run stage` in apps/desktop.");
    EXPECT_EQ(test::body_of(missing).size(), 70u);

    test::write_file(dir.path() / "index.html", "<h1>Hub</h1>");
    auto const found = hub_index_response(dir.path());
    EXPECT_EQ(found.status, 200);
    // The headers must be exactly these two, in this order.
    EXPECT_EQ(found.headers,
              (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/html; charset=utf-8"},
                                                                {"Cache-Control", "no-cache"}}));
    EXPECT_EQ(test::body_of(found), "<h1>Hub</h1>");
}

TEST(HubIndex, AFileTheSystemCantOpenNowSaysWhyNotThatTheHubIsMissing) {
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checker tests whether memory is readable through a pipe of its own: with no
    // descriptor left it takes every object for a bad one. The plain build runs this case.
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
    test::TempDir dir;
    test::write_file(dir.path() / "index.html", "<h1>Hub</h1>");
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // The lowest free descriptor becomes the limit: the next open finds none left.
    int const lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit full = before;
    full.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &full), 0);
    // All three calls run while the limit is lowered. The limit is restored before the first
    // assertion, so an ASSERT that returns early can't leave it lowered.
    auto const index = hub_index_response(dir.path());
    auto const found = find_site_file(dir.path(), "/index.html");
    // file_response gives the same reason behind its own opening text.
    auto const file = file_response(dir.path() / "index.html", "text/html", std::nullopt);
    ::setrlimit(RLIMIT_NOFILE, &before);

    EXPECT_EQ(index.status, 500);
    EXPECT_EQ(test::body_of(index), "Quorvel can't read the Hub's files: Too many open files");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(), "Too many open files");
    EXPECT_EQ(file.status, 500);
    EXPECT_EQ(test::body_of(file), "Quorvel can't open the file: Too many open files");

    // A file that is simply not there is still absent.
    auto const absent = find_site_file(dir.path(), "/none.js");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
}

TEST(KeptCopies, NamesComeFromTheWholeSitePath) {
    // A space and "/" become "_". A whole multi-byte character, like "é" or an emoji, becomes a
    // single "_", and so does a lone invalid byte "\xFF".
    EXPECT_EQ(sanitize_file_name("/api/hosted-files/abc/img 1.png"), "_api_hosted-files_abc_img_1.png");
    EXPECT_EQ(sanitize_file_name("caf\xC3\xA9-\xF0\x9F\x98\x80.txt"), "caf_-_.txt");
    EXPECT_EQ(sanitize_file_name("a\xFF"
                                 "b"),
              "a_b");

    std::filesystem::path const kept = "/kept";
    struct Case {
        std::string_view site_path;
        std::optional<std::string_view> name;
    };
    // Only hosted-files and hosted-notes paths get a name. "a_b" and "a/b" map to the same name,
    // and any "..", a bare prefix or another API path gives nothing.
    Case const cases[] = {
        {"/api/hosted-files/abc/pic.png", "_api_hosted-files_abc_pic.png"},
        {"/api/hosted-notes/abc/1.0", "_api_hosted-notes_abc_1.0"},
        {"/api/hosted-files/a_b", "_api_hosted-files_a_b"},
        {"/api/hosted-files/a/b", "_api_hosted-files_a_b"},
        {"/api/hosted-files/a..b", std::nullopt},
        {"/api/hosted-files/../x", std::nullopt},
        {"/api/hosted-files", std::nullopt},
        {"/api/hosted-version/abc/1.0/a.png", std::nullopt},
        {"/api/me", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.site_path);
        auto const path = kept_copy_path(kept, c.site_path);
        ASSERT_EQ(path.has_value(), c.name.has_value());
        if (path) {
            // A named copy lies directly in the kept folder, under the sanitized whole path.
            EXPECT_EQ(*path, kept / std::string(*c.name));
        }
    }
}

} // namespace
} // namespace quorvel::site
