/*
 * Tests the start-up values read from the environment and the startup record. Table cases check
 * how remote_base_url falls back to the built-in URL and trims trailing slashes. Others check how
 * start_url strips control characters and leading slashes before resolving against the origin, and
 * which record texts deserialize_startup accepts. A last test writes records into a fresh
 * temporary folder to check read_startup_minimized.
 */
#include "apps/desktop/app/environment.hpp"
#include "apps/desktop/app/startup_record.hpp"

#include "base/files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quorvel::app {
namespace {

constexpr std::string_view BUILT_IN = "https://hub.example";

TEST(RemoteBaseUrl, EnvironmentRules) {
    struct Case {
        std::optional<std::string_view> env;
        std::string_view url;
    };
    // A set value that is not blank is kept untrimmed. The spaced URL comes back unchanged, slash
    // included, because a space stands last. "///" loses every slash and yields an empty string,
    // not the built-in URL.
    Case const CASES[] = {
        {std::nullopt, BUILT_IN},
        {"", BUILT_IN},
        {" \t\xC2\xA0", BUILT_IN},
        {"http://127.0.0.1:8123///", "http://127.0.0.1:8123"},
        {" http://127.0.0.1:8123/ ", " http://127.0.0.1:8123/ "},
        {"http://x\xFF", BUILT_IN},
        {"///", ""},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(testing::PrintToString(c.env));
        EXPECT_EQ(remote_base_url(c.env, BUILT_IN), c.url);
    }
}

TEST(StartUrl, ResolvedAgainstTheOrigin) {
    struct Case {
        std::optional<std::string_view> env;
        std::string_view url;
    };
    // The tab case "\t//example.org/page" shows why control characters go first: once the tab is
    // removed the leading slashes are stripped, so the host ends up inside a local path. An
    // absolute https URL resolves to itself.
    Case const CASES[] = {
        {std::nullopt, "quorvel://localhost/"},
        {"app-settings/", "quorvel://localhost/app-settings/"},
        {"/app-settings/", "quorvel://localhost/app-settings/"},
        {"////", "quorvel://localhost/"},
        {"library?tab=1#x", "quorvel://localhost/library?tab=1#x"},
        {"https://example.org/page", "https://example.org/page"},
        {"\xFF", "quorvel://localhost/"},
        // Control characters (C0 and DEL) go before anything else is read, wherever they stand.
        {"app-\tsettings/\r\n", "quorvel://localhost/app-settings/"},
        {"\n/library?tab=\t1", "quorvel://localhost/library?tab=1"},
        {"/\t/x", "quorvel://localhost/x"},
        {"\t//example.org/page", "quorvel://localhost/example.org/page"},
        {"https://exa\nmple.org/page", "https://example.org/page"},
        {"\t\r\n", "quorvel://localhost/"},
        {"\x01/app-\x1Fsettings/\x7F", "quorvel://localhost/app-settings/"},
        {"\x1B//example.org/page", "quorvel://localhost/example.org/page"},
        {"\x01\x02\x03\x04\x05\x06\x07\x08\x0B\x0C\x0E\x0F\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1A\x1C"
         "\x1D\x1E\x7F",
         "quorvel://localhost/"},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(testing::PrintToString(c.env));
        auto const r = start_url(c.env, "quorvel://localhost/");
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, c.url);
    }
}

TEST(StartupRecord, ReadingRules) {
    struct Case {
        std::string_view text;
        std::optional<Startup> startup;
    };
    // Unknown keys, even repeated ones, are skipped. A repeated "minimized", a non-boolean value,
    // trailing text, a non-object or empty text each make the read fail; absent keys read as
    // false.
    Case const CASES[] = {
        {R"({"enabled":true,"minimized":true})", Startup{true, true}},
        {" {\"minimized\":true}\n", Startup{false, true}},
        {R"({"other":[1,{"x":2}],"other":3,"minimized":false})", Startup{false, false}},
        {"{}", Startup{false, false}},
        {R"({"minimized":true,"minimized":true})", std::nullopt},
        {R"({"minimized":1})", std::nullopt},
        {R"({"minimized":true} x)", std::nullopt},
        {"[true,true]", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.text);
        auto const r = deserialize_startup(c.text);
        ASSERT_EQ(r.has_value(), c.startup.has_value());
        if (r) {
            EXPECT_EQ(*r, *c.startup);
        }
    }
    EXPECT_EQ(serialize_startup({true, false}), R"({"enabled":true,"minimized":false})");
}

TEST(StartupRecord, MinimizedOnlyFromAReadableFile) {
    // mkdtemp fills in the X's with a unique name and creates the folder, so the test starts with
    // no record file.
    char tmpl[] = "/tmp/qv-startup-XXXXXX";
    std::filesystem::path const dir = ::mkdtemp(tmpl);
    EXPECT_FALSE(read_startup_minimized(dir));
    ASSERT_TRUE(write_file_atomic(startup_file_path(dir), R"({"enabled":false,"minimized":true})"));
    EXPECT_TRUE(read_startup_minimized(dir));
    // A record whose "minimized" is not a boolean reads as false rather than as an error.
    ASSERT_TRUE(write_file_atomic(startup_file_path(dir), R"({"minimized":"yes"})"));
    EXPECT_FALSE(read_startup_minimized(dir));
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace quorvel::app
