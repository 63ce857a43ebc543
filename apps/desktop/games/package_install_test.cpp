#include "apps/desktop/games/package_install.hpp"

#include "apps/desktop/games/download_test_support.hpp"
#include "base/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace quorvel::games {
namespace {

namespace fs = std::filesystem;
using test::game_package;
using test::make_zip;
using test::manifest_json;
using test::ZipEntry;

// Every path under `root`, relative, for comparing what an install left.
std::set<std::string> tree(fs::path const& root) {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec))
        out.insert(fs::relative(it->path(), root).generic_string());
    return out;
}

class PackageInstall : public ::testing::Test {
  protected:
    // Writes the package beside the games folder and installs it as game "g" version "1.0.0".
    Result<Installed> install(std::string const& bytes, std::string const& version = "1.0.0") {
        fs::create_directories(m_games);
        EXPECT_TRUE(write_file_atomic(m_package, bytes));
        return install_game_package(m_games, "g", version, m_package);
    }

    test::TempFolder m_root;
    fs::path const m_games = m_root.path() / "box" / "games";
    fs::path const m_package = m_root.path() / "box" / "pkg.zip";
};

TEST_F(PackageInstall, UnpacksEveryEntryIntoTheVersionFolderAndGivesTheRecord) {
    auto const installed = install(game_package("g", "1.0.0",
                                                {{"dist/js/app.js", "js", std::nullopt},
                                                 {"empty/", "", std::nullopt},
                                                 {"a/../b.txt", "b", std::nullopt},
                                                 {"sub\\file.txt", "s", std::nullopt}},
                                                /*compress=*/true));
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(*installed, (Installed{"g", "1.0.0", "g", "dist/index.html", std::nullopt, "1.0.0", {}}));
    fs::path const v = m_games / "g" / "1.0.0";
    EXPECT_EQ(tree(v), (std::set<std::string>{"zelmar.manifest.json", "dist", "dist/index.html", "dist/js",
                                              "dist/js/app.js", "empty", "b.txt", "sub", "sub/file.txt"}));
    EXPECT_EQ(read_file(v / "dist/js/app.js").value(), "js");
    EXPECT_FALSE(fs::exists(m_games / "g" / UNPACKING_FOLDER));
    EXPECT_TRUE(fs::exists(m_package)) << "the package file belongs to the worker";
}

TEST_F(PackageInstall, HostileArchivesNeverWriteOutsideTheUnpackingFolder) {
    std::string const absolute = (m_root.path() / "abs-evil.txt").string();
    struct Case {
        char const* what;
        std::string bytes;
        std::optional<std::string> error; // none: installs, without the hostile entry
    };
    std::string const good_manifest = manifest_json("g", "1.0.0");
    std::string const page = "<p>";
    auto with = [&](std::vector<ZipEntry> extra) { return game_package("g", "1.0.0", std::move(extra)); };
    std::vector<Case> const cases{
        {"zip-slip",
         with({{"../../evil.txt", "x", std::nullopt}, {"dist/../../evil2.txt", "x", std::nullopt}}),
         std::nullopt},
        {"absolute", with({{absolute, "x", std::nullopt}}), std::nullopt},
        {"backslash climb", with({{"..\\..\\evil.txt", "x", std::nullopt}}), std::nullopt},
        {"drive letter", with({{"C:/evil.txt", "x", std::nullopt}, {"C:evil.txt", "x", std::nullopt}}),
         std::nullopt},
        {"symlink entry", with({{"dist/link", "/etc/passwd", S_IFLNK | 0777}}),
         "The package holds a link (dist/link), which Quorvel doesn't unpack. Ask the developer to publish "
         "it "
         "again."},
        {"manifest missing", make_zip({{"dist/index.html", page, std::nullopt}}),
         "The package has no zelmar.manifest.json."},
        {"manifest in a folder", make_zip({{"x/zelmar.manifest.json", good_manifest, std::nullopt}}),
         "The package has no zelmar.manifest.json."},
        {"manifest of another game", game_package("other", "1.0.0"),
         "The package is other 1.0.0, not g 1.0.0."},
        {"start page missing", make_zip({{"zelmar.manifest.json", good_manifest, std::nullopt}}),
         "The package has no dist/index.html."},
        {"not an archive", "just some bytes", "The download isn't a valid game package."},
        {"truncated", with({{"big.bin", std::string(4096, 'z'), std::nullopt}}).substr(0, 3000),
         "The download isn't a valid game package."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_root.path() / "box");
        fs::remove(absolute);
        auto const installed = install(c.bytes);
        if (c.error) {
            ASSERT_FALSE(installed);
            EXPECT_EQ(installed.error().message(), *c.error);
            EXPECT_FALSE(fs::exists(m_games / "g" / "1.0.0"));
        } else {
            ASSERT_TRUE(installed) << installed.error().message();
            EXPECT_EQ(tree(m_games / "g" / "1.0.0"),
                      (std::set<std::string>{"zelmar.manifest.json", "dist", "dist/index.html"}));
        }
        EXPECT_FALSE(fs::exists(m_games / "g" / UNPACKING_FOLDER));
        // Nothing landed beside the games folder, above it, or at the absolute path.
        EXPECT_EQ(tree(m_root.path()).count("box/evil.txt") + tree(m_root.path()).count("evil.txt") +
                      tree(m_root.path()).count("box/games/evil2.txt"),
                  0u);
        EXPECT_FALSE(fs::exists(absolute));
        EXPECT_EQ(tree(m_games / "g").count("evil.txt"), 0u);
    }
}

TEST_F(PackageInstall, ADamagedEntryFailsItsCheckAndLeavesNoUnpackingFolder) {
    std::string bytes = game_package("g", "1.0.0", {{"data/level.bin", "LEVELDATA-LEVELDATA", std::nullopt}});
    auto const at = bytes.find("LEVELDATA-LEVELDATA");
    ASSERT_NE(at, std::string::npos);
    bytes[at] = 'X'; // stored uncompressed: the CRC no longer matches
    auto const installed = install(bytes);
    ASSERT_FALSE(installed);
    EXPECT_EQ(
        installed.error().message(),
        "The package is damaged (data/level.bin failed its check). Ask the developer to publish it again.");
    EXPECT_FALSE(fs::exists(m_games / "g" / UNPACKING_FOLDER));
    EXPECT_FALSE(fs::exists(m_games / "g" / "1.0.0"));
}

TEST_F(PackageInstall, ArchiveModesNeverReachTheFiles) {
    auto const installed = install(game_package("g", "1.0.0", {{"dist/tool", "#!/bin/sh", S_IFREG | 06755}}));
    ASSERT_TRUE(installed) << installed.error().message();
    struct stat info {};
    ASSERT_EQ(::stat((m_games / "g/1.0.0/dist/tool").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & (S_ISUID | S_ISGID | S_IXUSR | S_IXGRP | S_IXOTH), 0u);
}

TEST_F(PackageInstall, AnArchiveNamingTwoEntriesAlikeIsRefusedBeforeAnythingIsWritten) {
    // Two names of equal length, made equal afterwards in the archive's bytes: which of the two a reader
    // takes would depend on the reader, so the archive is not a valid package.
    std::string bytes = game_package(
        "g", "1.0.0", {{"dist/dup-a.txt", "first", std::nullopt}, {"dist/dup-b.txt", "later", std::nullopt}});
    for (auto at = bytes.find("dist/dup-b.txt"); at != std::string::npos; at = bytes.find("dist/dup-b.txt"))
        bytes.replace(at, 14, "dist/dup-a.txt");
    auto const installed = install(bytes);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(), "The download isn't a valid game package.");
    EXPECT_FALSE(fs::exists(m_games / "g"));
}

TEST_F(PackageInstall, AReinstallReplacesTheVersionFolderWholeAndKeepsOtherVersions) {
    fs::create_directories(m_games / "g" / "1.0.0" / "stale");
    ASSERT_TRUE(write_file_atomic(m_games / "g" / "1.0.0" / "stale" / "old.txt", "old"));
    fs::create_directories(m_games / "g" / "0.9.0");
    auto const installed = install(game_package("g", "1.0.0"));
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(tree(m_games / "g"), (std::set<std::string>{"0.9.0", "1.0.0", "1.0.0/zelmar.manifest.json",
                                                          "1.0.0/dist", "1.0.0/dist/index.html"}));
}

TEST(EnclosedEntryPath, KeepsNamesInsideTheTop) {
    struct Case {
        std::string_view name;
        std::optional<std::string> path;
    };
    Case const cases[]{{"a/b.txt", "a/b.txt"}, {"a\\b.txt", "a/b.txt"}, {"./a//b", "a/b"},
                       {"a/../b", "b"},        {"../a", std::nullopt},  {"a/../../b", std::nullopt},
                       {"/a", std::nullopt},   {"\\a", std::nullopt},   {"C:/a", std::nullopt},
                       {"a:b", std::nullopt},  {"", std::nullopt},      {"a/..", std::nullopt}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const got = enclosed_entry_path(c.name);
        EXPECT_EQ(got ? std::optional<std::string>(got->generic_string()) : std::nullopt, c.path);
    }
}

} // namespace
} // namespace quorvel::games
