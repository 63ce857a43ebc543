/*
 * Tests the name rules, the manifest reader and the hosted-name mapping with case tables run under
 * SCOPED_TRACE. Each manifest test feeds text, a chunked stream or a real file and compares the
 * whole layout or the whole error message. The sizes, positions and messages are written out in
 * full, so any change in the reader's wording, columns or cap shows as a failure. The file test
 * also counts open descriptors to prove that reading closes the file.
 */
#include "apps/desktop/games/manifest.hpp"

#include "base/files.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace quorvel::games {
namespace {

TEST(GameNames, SlugRules) {
    struct Case {
        std::string text;
        bool ok;
    };
    // Covers the first-byte rule ("-a" fails, "0a" passes), a trailing or doubled '-', upper case,
    // other punctuation, non-ASCII, and an embedded NUL. It also checks the 64 and 65 byte edges.
    Case const cases[] = {
        {"abc", true},
        {"0a", true},
        {"a-", true},
        {"a--b", true},
        {std::string(64, 'a'), true},
        {"", false},
        {"-a", false},
        {"Abc", false},
        {"a_b", false},
        {"a.b", false},
        {"a b", false},
        {"é", false},
        {std::string(65, 'a'), false},
        {std::string("a\0", 2), false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_slug(c.text), c.ok);
    }
}

TEST(GameNames, VersionRules) {
    struct Case {
        std::string text;
        bool ok;
        bool folder;
    };
    // The third column is the folder rule. "..1" and ".hidden" are valid versions but cannot name
    // folders, while "." and ".." are refused by both rules.
    Case const cases[] = {
        {"1.2.0-beta+7", true, true},
        {"V_1", true, true},
        {"..1", true, false},
        {".hidden", true, false},
        {std::string(64, '1'), true, true},
        {"", false, false},
        {".", false, false},
        {"..", false, false},
        {"1 0", false, false},
        {"1/0", false, false},
        {"1\\0", false, false},
        {"1é", false, false},
        {std::string(65, '1'), false, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_valid_version(c.text), c.ok);
        EXPECT_EQ(is_version_folder_name(c.text), c.folder);
    }
}

TEST(GameNames, SafeEntryPaths) {
    struct Case {
        std::string_view text;
        bool ok;
    };
    // Empty, trailing, leading and doubled slashes are refused, as are "." and ".." segments,
    // backslashes and drive prefixes. A segment that only begins with a dot, as in "a/.b", is
    // allowed.
    constexpr Case CASES[] = {
        {"dist/index.html", true},
        {"index.html", true},
        {"a/.b", true},
        {"", false},
        {"dist/", false},
        {"/index.html", false},
        {"dist//index.html", false},
        {"./index.html", false},
        {"dist/./index.html", false},
        {"../index.html", false},
        {"dist\\index.html", false},
        {"c:/index.html", false},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_safe_entry_path(c.text), c.ok);
    }
}

TEST(PackageManifest, AppliesDefaultsToEveryAcceptedForm) {
    struct Case {
        std::string text;
        PackageLayout layout;
    };
    // Covers the defaults with fields left out, with explicit nulls and in array form. Also covers
    // keys in any order with white space around the value, and a 64-byte path at the slug limit.
    Case const cases[] = {
        {R"({"id":"abc","version":"1.0"})", {"abc", "dist/index.html", std::nullopt}},
        {R"({"id":"abc","version":"1.0","path":null,"entry":null,"achievements":null})",
         {"abc", "dist/index.html", std::nullopt}},
        {R"(["abc","1.0",null,null,null])", {"abc", "dist/index.html", std::nullopt}},
        {" \n{\"version\":\"1.0\",\"id\":\"abc\",\"path\":\"abc-game\",\"entry\":\"index.html\","
         "\"achievements\":\"data/a.json\"}\r\n\t ",
         {"abc-game", "index.html", "data/a.json"}},
        // Other keys are ignored whatever they hold, repeated or not.
        {R"({"id":"abc","x":1,"x":{"y":1,"y":2},"version":"1.0","name":"A game","path":"a-"})",
         {"a-", "dist/index.html", std::nullopt}},
        {R"({"id":"abc","version":"1.0","path":")" + std::string(64, 'p') + R"("})",
         {std::string(64, 'p'), "dist/index.html", std::nullopt}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto layout = read_package_manifest(std::string_view(c.text), "abc", "1.0");
        ASSERT_TRUE(layout) << layout.error().message();
        EXPECT_EQ(*layout, c.layout);
    }
}

TEST(PackageManifest, RefusesWithTheWholeMessage) {
    struct Case {
        std::string text;
        std::string message;
    };
    std::string const unreadable = "The package's manifest can't be read: ";
    std::string const invalid = "The package's manifest has an invalid path, entry or achievements file.";
    // Each column is one-based over bytes. In `{"id":5,"version":"1.0"}` the 5 is at offset 6, so
    // column 7. In the entry case the 7 is at offset 36, so column 37. The missing-field cases
    // point at the closing brace.
    Case const cases[] = {
        {R"({"version":"1.0"})", unreadable + "missing field `id` at line 1 column 17"},
        {"{\n  \"id\": \"abc\"\n}", unreadable + "missing field `version` at line 3 column 1"},
        {R"({"id":"abc","id":"abc","version":"1.0"})",
         unreadable + "duplicate field `id` at line 1 column 17"},
        {R"({"id":5,"version":"1.0"})",
         unreadable + "invalid type: an unsigned integer, expected a string at line 1 column 7"},
        {R"({"id":"abc","version":"1.0","entry":7})",
         unreadable + "invalid type: an unsigned integer, expected a string or null at line 1 column 37"},
        {R"(["abc","1.0"])",
         unreadable + "invalid length 2, expected struct Manifest with 5 elements at line 1 column 13"},
        {R"("abc")", unreadable + "invalid type: a string, expected struct Manifest at line 1 column 5"},
        {R"({"id":"abc","version":"1.0"} x)", unreadable + "trailing characters at line 1 column 30"},
        {"\xEF\xBB\xBF{\"id\":\"abc\",\"version\":\"1.0\"}",
         unreadable + "expected value, found a byte-order mark at line 1 column 1"},
        {R"({"id":"abc","version":"1.0.0"})", "The package is abc 1.0.0, not abc 1.0."},
        // The wrong game is reported even when its paths are also invalid.
        {R"({"id":"other","version":"1.0","entry":"../x"})", "The package is other 1.0, not abc 1.0."},
        {R"({"id":"abc","version":"1.0","path":""})", invalid},
        {R"({"id":"abc","version":"1.0","path":"Abc"})", invalid},
        {R"({"id":"abc","version":"1.0","path":"-abc"})", invalid},
        {R"({"id":"abc","version":"1.0","path":")" + std::string(65, 'p') + R"("})", invalid},
        {R"({"id":"abc","version":"1.0","entry":"dist/"})", invalid},
        {R"({"id":"abc","version":"1.0","achievements":"./a.json"})", invalid},
        {R"({"id":"abc","version":"1.0","entry":"../index.html"})", invalid},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto layout = read_package_manifest(std::string_view(c.text), "abc", "1.0");
        ASSERT_FALSE(layout);
        EXPECT_EQ(layout.error().message(), c.message);
    }
}

TEST(PackageManifest, DefaultPathMustBeASlugToo) {
    // The id is accepted as the job's own, but it then serves as the default path and fails the
    // slug rule.
    auto layout = read_package_manifest(std::string_view(R"({"id":"Abc","version":"1"})"), "Abc", "1");
    ASSERT_FALSE(layout);
    EXPECT_EQ(layout.error().message(),
              "The package's manifest has an invalid path, entry or achievements file.");
}

// Hands out at most three bytes per read, so the stream reader must gather a manifest over many
// reads. Once the text is exhausted, it either fails with the given error or reports end of
// stream.
class ChunkedSource : public archives::ByteSource {
  public:
    ChunkedSource(std::string text, std::optional<std::string> error_at_end)
        : m_text(std::move(text)), m_error(std::move(error_at_end)) {}
    Result<std::size_t> read(std::span<char> buffer) override {
        if (m_pos == m_text.size()) {
            if (m_error)
                return fail(*m_error);
            return std::size_t{0};
        }
        std::size_t const n = std::min<std::size_t>({buffer.size(), 3, m_text.size() - m_pos});
        std::memcpy(buffer.data(), m_text.data() + m_pos, n);
        m_pos += n;
        return n;
    }

  private:
    std::string m_text;
    std::optional<std::string> m_error;
    std::size_t m_pos = 0;
};

TEST(PackageManifest, ReadsAStreamToItsEndAndReportsItsFailure) {
    std::string const text = R"({"id":"abc","version":"1.0","entry":"index.html"})";
    ChunkedSource good(text, std::nullopt);
    auto layout = read_package_manifest(good, "abc", "1.0");
    ASSERT_TRUE(layout) << layout.error().message();
    EXPECT_EQ(layout->entry, "index.html");

    // An archive entry reports a checksum failure on its last read, after handing over every byte.
    ChunkedSource damaged(text, "CRC error");
    // The error comes only after every byte has been given, so the reader must keep reading to the
    // end rather than stop at a complete value.
    layout = read_package_manifest(damaged, "abc", "1.0");
    ASSERT_FALSE(layout);
    EXPECT_EQ(layout.error().message(), "The package's manifest can't be read: CRC error");
}

// The cap is 1 MiB exactly, whether the manifest comes whole or as a stream: the sizes are written out here
// rather than taken from the reader's constant, so that a wrong cap shows.
TEST(PackageManifest, IsReadUpToOneMebibyteAndNoFurther) {
    std::string const manifest = R"({"id":"abc","version":"1.0"})";
    struct Case {
        std::size_t size;
        bool read;
    };
    // Cap minus one, the cap itself and cap plus one; only the last is refused.
    Case const cases[] = {{1024 * 1024 - 1, true}, {1024 * 1024, true}, {1024 * 1024 + 1, false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.size);
        std::string text = manifest;
        text.resize(c.size, ' '); // white space after the value is part of a valid manifest
        ChunkedSource stream(text, std::nullopt);
        // Both the text reader and the stream reader must agree on every size.
        for (auto const& layout : {read_package_manifest(std::string_view(text), "abc", "1.0"),
                                   read_package_manifest(stream, "abc", "1.0")}) {
            if (c.read) {
                EXPECT_TRUE(layout) << layout.error().message();
            } else {
                ASSERT_FALSE(layout);
                EXPECT_EQ(layout.error().message(),
                          "The package's manifest can't be read: it is larger than 1 MiB");
            }
        }
    }
}

// Counts the entries of /proc/self/fd. Both counts are taken the same way, so only a descriptor
// left open between them changes the result.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto const& e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

TEST(PackageManifest, ReadsAFileAndClosesIt) {
    // The process id in the folder name keeps test runs from sharing a folder.
    auto const dir = std::filesystem::temp_directory_path() / ("manifest_test." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto const file = dir / std::string(MANIFEST_FILE_NAME);
    ASSERT_TRUE(write_file_atomic(file, R"({"id":"abc","version":"1.0"})"));
    std::size_t const before = open_descriptors();
    EXPECT_TRUE(read_package_manifest_file(file, "abc", "1.0"));
    // A read that fails on the version must close the file as well as a successful one.
    EXPECT_FALSE(read_package_manifest_file(file, "abc", "2.0"));
    EXPECT_EQ(open_descriptors(), before);
    auto missing = read_package_manifest_file(dir / "none.json", "abc", "1.0");
    ASSERT_FALSE(missing);
    // The cause is the system's text for the open error.
    EXPECT_EQ(missing.error().message(), "The package's manifest can't be read: No such file or directory");
    std::filesystem::remove_all(dir);
}

TEST(HostedFileName, MapsPackagePathsToTheSitesNames) {
    struct Case {
        std::string_view package_path;
        std::optional<std::string> name;
    };
    // The start page is in "dist/", and the achievements file is in a subfolder of it but is still
    // mapped by exact match.
    PackageLayout const nested{"abc", "dist/index.html", "dist/data/ach.json"};
    Case const nested_cases[] = {
        {"dist/index.html", "game.html"},
        {"dist/data/ach.json", "achievements.json"},
        {"dist/js/app.js", "js/app.js"},
        {"assets/logo.png", std::nullopt},
        {"dist", std::nullopt},
        {"dist/game.html", std::nullopt},
        {"dist/achievements.json", std::nullopt},
    };
    for (auto const& c : nested_cases) {
        SCOPED_TRACE(c.package_path);
        EXPECT_EQ(hosted_file_name(nested, c.package_path), c.name);
    }
    // Without a declared achievements file, a file of that name is an ordinary file and keeps its
    // relative name.
    EXPECT_EQ(hosted_file_name({"abc", "dist/index.html", std::nullopt}, "dist/achievements.json"),
              "achievements.json");

    // A top-level start page has no folder, so paths pass whole. Only the start page is renamed,
    // and a file called "game.html" is left out.
    PackageLayout const flat{"abc", "index.html", std::nullopt};
    Case const flat_cases[] = {
        {"js/app.js", "js/app.js"},
        {"achievements.json", "achievements.json"},
        {"index.html", "game.html"},
        {"game.html", std::nullopt},
    };
    for (auto const& c : flat_cases) {
        SCOPED_TRACE(c.package_path);
        EXPECT_EQ(hosted_file_name(flat, c.package_path), c.name);
    }
}

} // namespace
} // namespace quorvel::games
