/*
 * Tests the local build end to end against a fake site through BuildWorld, which serves a
 * package's directory and files, lists what was fetched and records progress: reuse of played and
 * installed copies, refusal to follow links, the half-of-the-bytes rule and cleanup after each
 * kind of failure. Smaller tests pin down file_matches_crc32, the per-segment URL encoding of
 * join_entry_path, and how the two placing helpers make folders and keep or take their source.
 */
#include "apps/desktop/played/local_build.hpp"

#include "apps/desktop/games/package_install.hpp"
#include "apps/desktop/games/package_test_support.hpp"
#include "apps/desktop/played/local_build_test_support.hpp"
#include "apps/desktop/played/played.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "testing/fake_site.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <future>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace quorvel::played {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BuildWorld;
using test::manifest;
using test::read;
using testing::write_test_file;

// CRC-32 from zlib, a reference computed apart from the crc32_update the code under test uses.
std::uint32_t crc_of(std::string_view bytes) {
    return static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<Bytef const*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Every file and folder under `folder`, by relative path; folders as "name/".
std::set<std::string> tree_of(fs::path const& folder) {
    // Folders get a trailing '/', so an empty folder such as "assets/" shows in the set apart from
    // files.
    std::set<std::string> out;
    for (auto const& item : fs::recursive_directory_iterator(folder)) {
        std::string name = fs::relative(item.path(), folder).string();
        out.insert(item.is_directory() ? name + "/" : name);
    }
    return out;
}

TEST(LocalBuild, TakesMatchingLocalCopiesAndFetchesOnlyTheRest) {
    BuildWorld world;
    // Three files of 3,000 bytes each make the reused bytes outweigh the fetched ones, so the half
    // rule lets the build go on.
    std::string const index = testing::pattern_bytes(0, 3000);
    std::string const image = testing::pattern_bytes(5, 3000);
    std::string const shared = testing::pattern_bytes(9, 3000);
    std::string const changed = "new bytes of changed.js";
    // The directory lists a folder entry and two names no install may place: "../evil.js" and
    // "d:/x" get no file, yet their bytes stay in the total.
    world.serve({{"zelmar.manifest.json", manifest(), std::nullopt},
                 {"dist/index.html", index, std::nullopt},
                 {"dist/img/a.png", image, std::nullopt},
                 {"lib/shared.js", shared, std::nullopt},
                 {"lib/changed.js", changed, std::nullopt},
                 {"lib/only-played.js", "outside the start page's folder", std::nullopt},
                 {"dist/new.txt", "only on the site", std::nullopt},
                 {"assets/", "", std::nullopt},
                 {"../evil.js", "evil", std::nullopt},
                 {"d:/x", "drive", std::nullopt}});
    // The played store holds the start page as game.html and the image under img/; the installed
    // version has shared.js with the right bytes and changed.js with the right length but other
    // bytes, so only its CRC-32 tells it apart.
    write_test_file(world.played_dir / "game.html", index);
    write_test_file(world.played_dir / "img" / "a.png", image);
    write_test_file(world.played_dir / "lib" / "only-played.js", "outside the start page's folder");
    write_test_file(*world.installed_dir / "lib" / "shared.js", shared);
    write_test_file(*world.installed_dir / "lib" / "changed.js", std::string(changed.size(), 'o'));

    auto const built = world.build();
    ASSERT_TRUE(built) << built.error().message();
    games::Installed want;
    want.id = "g";
    want.version = "1.0";
    want.path = "g";
    want.entry = "dist/index.html";
    want.dir = "1.0";
    EXPECT_EQ(*built, want);

    fs::path const version = world.games_dir / "g" / "1.0";
    EXPECT_EQ(tree_of(version),
              (std::set<std::string>{"assets/", "dist/", "dist/img/", "dist/img/a.png", "dist/index.html",
                                     "dist/new.txt", "lib/", "lib/changed.js", "lib/only-played.js",
                                     "lib/shared.js", "zelmar.manifest.json"}));
    // Every placed file must hold the site's bytes whether it was moved, linked or fetched; names
    // with ':' or a leading "..", and folders, are left out.
    for (auto const& [name, bytes] : world.files) {
        if (name.find(':') == std::string::npos && !name.starts_with("..") && !name.ends_with("/")) {
            EXPECT_EQ(read(version / name), bytes) << name;
        }
    }
    EXPECT_FALSE(fs::exists(world.games_dir / "g" / games::UNPACKING_FOLDER));
    EXPECT_FALSE(fs::exists(world.root.path() / "evil.js"));

    // Fetches come in directory order: the manifest always, changed.js because its CRC-32 differs,
    // only-played.js although the played store has a file at that path, and new.txt, which is
    // nowhere local.
    EXPECT_EQ(world.fetched(), (std::vector<std::string>{"zelmar.manifest.json", "lib/changed.js",
                                                         "lib/only-played.js", "dist/new.txt"}));
    // Of the package itself only its directory was asked for.
    auto const requests = world.site.requests();
    std::size_t package_requests = 0;
    for (auto const& r : requests) {
        if (r.path == "/dl/g.zip") {
            ++package_requests;
            EXPECT_TRUE(r.header("Range").has_value());
        }
    }
    EXPECT_EQ(package_requests, 1u);

    // Played copies moved; the installed version kept whole, its unchanged file shared by a hard link.
    EXPECT_FALSE(fs::exists(world.played_dir / "game.html"));
    EXPECT_FALSE(fs::exists(world.played_dir / "img" / "a.png"));
    EXPECT_EQ(read(*world.installed_dir / "lib" / "changed.js"), std::string(changed.size(), 'o'));
    struct stat installed_stat {
    }, placed_stat{};
    ASSERT_EQ(::stat((*world.installed_dir / "lib" / "shared.js").c_str(), &installed_stat), 0);
    ASSERT_EQ(::stat((version / "lib" / "shared.js").c_str(), &placed_stat), 0);
    // The same inode shows the placed shared.js is a hard link to the installed one, not a copy.
    EXPECT_EQ(installed_stat.st_ino, placed_stat.st_ino);

    // Progress starts at the manifest's size and ends short of the total by the entries passed over.
    std::uint64_t total = 0;
    for (auto const& [name, bytes] : world.files)
        total += bytes.size();
    // Seven reports: one after the manifest and one for each of the six placed files; the last
    // misses the 4 bytes of "evil" and the 5 of "drive", the two entries passed over.
    ASSERT_EQ(world.progress.size(), 7u);
    EXPECT_EQ(world.progress.front(), std::make_pair(std::uint64_t(manifest().size()), total));
    EXPECT_EQ(world.progress.back(), std::make_pair(total - 4 - 5, total));
}

// A link among the played or the installed files is never taken for a copy, however well its target
// matches: the build fetches the file, and the link's target stays where it is, untouched.
TEST(LocalBuild, NeverFollowsLinksAmongTheLocalFiles) {
    BuildWorld world;
    std::string const index = testing::pattern_bytes(0, 3000);
    std::string const shared = testing::pattern_bytes(9, 3000);
    world.serve({{"zelmar.manifest.json", manifest(), std::nullopt},
                 {"dist/index.html", index, std::nullopt},
                 {"lib/shared.js", shared, std::nullopt}});
    // The link targets sit outside both stores and hold matching bytes, so only the link check
    // keeps them from being taken.
    fs::path const outside = world.root.path() / "outside";
    write_test_file(outside / "index.html", index);
    write_test_file(outside / "shared.js", shared);
    fs::create_directories(world.played_dir);
    fs::create_directories(*world.installed_dir / "lib");
    fs::create_symlink(outside / "index.html", world.played_dir / "game.html");
    fs::create_symlink(outside / "shared.js", *world.installed_dir / "lib" / "shared.js");

    // Nothing local counts, so too little is here and the build gives up before placing anything.
    auto const built = world.build();
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), "Too little of this version is on this computer.");
    EXPECT_EQ(read(outside / "index.html"), index);
    EXPECT_EQ(read(outside / "shared.js"), shared);
    EXPECT_TRUE(fs::is_symlink(world.played_dir / "game.html"));
    EXPECT_FALSE(fs::exists(world.games_dir / "g" / "1.0"));
    EXPECT_FALSE(fs::exists(world.games_dir / "g" / games::UNPACKING_FOLDER));
}

// Builds against a site that never sends a body hold no thread: with the run time shrunk to two workers and
// two blocking threads, a hash and a kept-copy write on the blocking pool still go through while both builds
// wait, and a cancel ends both builds.
TEST(LocalBuild, NeedsHalfOfThePackageOnThisComputer) {
    // The manifest counts in the total but never as found, so the played start page must weigh as much as
    // the manifest and the file that only the site has.
    std::size_t const remote = 1000;
    // With the manifest at M bytes, the total is M + local + 1,000 and reused is local; at local =
    // M + 1,000 the check compares M + 1,000 < M + 1,000 and passes, while one byte less compares
    // M + 999 < M + 1,000 and stops the build.
    std::size_t const exactly_half = manifest().size() + remote;
    for (std::size_t const local : {exactly_half, exactly_half - 1}) {
        SCOPED_TRACE(local);
        BuildWorld world;
        // No installed folder, so the played start page is the only local source.
        world.installed_dir.reset();
        std::string const index = testing::pattern_bytes(1, local);
        world.serve({{"zelmar.manifest.json", manifest(), std::nullopt},
                     {"dist/index.html", index, std::nullopt},
                     {"remote.bin", testing::pattern_bytes(2, remote), std::nullopt}});
        write_test_file(world.played_dir / "game.html", index);
        auto const built = world.build();
        if (local == exactly_half) {
            EXPECT_TRUE(built) << built.error().message();
            EXPECT_EQ(world.fetched(), (std::vector<std::string>{"zelmar.manifest.json", "remote.bin"}));
        } else {
            ASSERT_FALSE(built);
            EXPECT_EQ(built.error().message(), "Too little of this version is on this computer.");
            // On refusal only the manifest was fetched, since the half check comes before any
            // placing, and the played file stays where it was.
            EXPECT_EQ(world.fetched(), std::vector<std::string>{"zelmar.manifest.json"});
            EXPECT_EQ(read(world.played_dir / "game.html"), index);
            EXPECT_FALSE(fs::exists(world.games_dir / "g" / games::UNPACKING_FOLDER));
        }
    }
}

TEST(LocalBuild, FailuresLeaveNoBuildFolderBehind) {
    struct Case {
        char const* what;
        std::function<void(BuildWorld&)> arrange;
        std::string error;
        std::vector<std::string> fetched;
    };
    std::string const index = testing::pattern_bytes(3, 4000);
    auto const package = [&](std::string const& manifest_text) {
        return std::vector<games::test::ZipEntry>{{"zelmar.manifest.json", manifest_text, std::nullopt},
                                                  {"dist/index.html", index, std::nullopt},
                                                  {"dist/new.txt", "only on the site", std::nullopt}};
    };
    // The package with one more entry of `name`.
    auto const serving_also = [&](std::string name) {
        // `name` is captured by value because the returned lambda outlives the call to
        // serving_also; package lives for the whole test.
        return [&package, name](BuildWorld& w) {
            auto files = package(manifest());
            files.push_back({name, "x", std::nullopt});
            w.serve(files);
        };
    };
    std::string const elsewhere = "The package names a file that an install would place elsewhere.";
    Case const cases[] = {
        {"no manifest",
         [&](BuildWorld& w) {
             // With no manifest entry the build stops before any fetch, so the expected fetch list
             // is empty.
             w.serve({{"dist/index.html", index, std::nullopt}});
         },
         "The package has no zelmar.manifest.json.",
         {}},
        {"a manifest of another version",
         [&](BuildWorld& w) { w.serve(package(games::test::manifest_json("g", "2.0"))); },
         "The package is g 2.0, not g 1.0.",
         {"zelmar.manifest.json"}},
        {"a body one byte short",
         [&](BuildWorld& w) {
             w.serve(package(manifest()));
             // The directory keeps the original length and CRC-32 while the site sends one byte
             // fewer, so the downloaded body fails the final check.
             w.files["dist/new.txt"] = "only on the sit";
         },
         "dist/new.txt isn't the file the package lists.",
         {"zelmar.manifest.json", "dist/new.txt"}},
        {"a file the site doesn't have",
         [&](BuildWorld& w) {
             w.serve(package(manifest()));
             // The file stays listed, but the site now answers 404 for it.
             w.files.erase("dist/new.txt");
         },
         "The site answered 404 Not Found.",
         {"zelmar.manifest.json", "dist/new.txt"}},
        // Names an install would place where no fetch by that name can: the package is left to a download.
        {"a name that climbs back", serving_also("dist/../other.txt"), elsewhere, {"zelmar.manifest.json"}},
        {"a name with a backslash", serving_also("dist\\other.txt"), elsewhere, {"zelmar.manifest.json"}},
        {"cancelled while a file downloads",
         [&](BuildWorld& w) {
             w.serve(package(manifest()));
             // The cancel is set when the site is asked for new.txt, so the build sees it during
             // that download and fails with "cancelled".
             w.on_file = [&w](std::string const& name) {
                 if (name == "dist/new.txt")
                     w.cancel->store(true);
             };
         },
         "cancelled",
         {"zelmar.manifest.json", "dist/new.txt"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        BuildWorld world;
        // Each case has the played start page, so the half rule would let the build go on and
        // every failure comes from the case itself.
        write_test_file(world.played_dir / "game.html", index);
        c.arrange(world);
        auto const built = world.build();
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().message(), c.error);
        EXPECT_EQ(world.fetched(), c.fetched);
        EXPECT_FALSE(fs::exists(world.games_dir / "g" / games::UNPACKING_FOLDER));
        EXPECT_FALSE(fs::exists(world.games_dir / "g" / "1.0"));
    }
}

TEST(LocalBuild, FileMatchesOnlyWithTheSameSizeAndCrc) {
    testing::TempDir dir;
    std::string const big = testing::pattern_bytes(0, 2 * 1024 * 1024 + 17); // more than one read piece
    write_test_file(dir.path() / "big", big);
    // The link case expects a match: file_matches_crc32 follows links, unlike the plan's
    // is_matching_copy, which refuses them before hashing.
    fs::create_symlink(dir.path() / "big", dir.path() / "link");
    struct Case {
        char const* file;
        std::uint64_t size;
        std::uint32_t crc;
        bool matches;
    };
    // A missing file fails the size query, so it gives false whatever size is asked for.
    Case const cases[] = {
        {"big", big.size(), crc_of(big), true},
        {"link", big.size(), crc_of(big), true},
        {"big", big.size() - 1, crc_of(big), false},
        {"big", big.size(), crc_of(big) ^ 1, false},
        {"missing", 0, 0, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.size));
        EXPECT_EQ(file_matches_crc32(dir.path() / c.file, c.size, c.crc), c.matches);
    }
}

TEST(LocalBuild, EntryUrlsEncodeEverySegmentByte) {
    struct Case {
        std::string_view name;
        std::string_view url;
    };
    // "%2e" becomes "%252e" because '%' itself is encoded, the two non-ASCII bytes are encoded one
    // by one, and "a//b" keeps its empty segment.
    constexpr Case CASES[] = {
        {"zelmar.manifest.json", "B/zelmar%2Emanifest%2Ejson"},
        {"dist/img/a b-c_d~.png", "B/dist/img/a%20b%2Dc%5Fd%7E%2Epng"},
        {"\xC3\xA9/%2e?#", "B/%C3%A9/%252e%3F%23"},
        {"a//b", "B/a//b"},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(join_entry_path("B", c.name), c.url);
    }
}

TEST(LocalBuild, PlacingACopyMakesItsFoldersAndKeepsOrTakesTheSource) {
    testing::TempDir dir;
    write_test_file(dir.path() / "a", "aaa");
    write_test_file(dir.path() / "b", "bbb");
    // Neither x nor x/y exists beforehand, so this also checks that the helper makes them.
    ASSERT_TRUE(link_or_copy_file(dir.path() / "a", dir.path() / "x" / "y" / "a"));
    EXPECT_EQ(read(dir.path() / "a"), "aaa");
    EXPECT_EQ(read(dir.path() / "x" / "y" / "a"), "aaa");
    ASSERT_TRUE(move_or_copy_file(dir.path() / "b", dir.path() / "z" / "b"));
    EXPECT_FALSE(fs::exists(dir.path() / "b"));
    EXPECT_EQ(read(dir.path() / "z" / "b"), "bbb");
    // A missing source fails the rename and then the copy; the message is the copy's error_code
    // text.
    auto const missing = move_or_copy_file(dir.path() / "nothing", dir.path() / "n");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory");
}

} // namespace
} // namespace quorvel::played
