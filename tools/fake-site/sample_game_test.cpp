/*
 * Checks the sample content against the app's own code. The sample package goes through the
 * desktop installer, and its page files must then resolve from the library. The listing must parse
 * as JSON and match the package. The sample component's files are written to disk with their
 * modes, and its game starter is run as a child process. Each test works in a TempDir of its own.
 */
#include "tools/fake-site/sample_game.hpp"

#include "tools/fake-site/demo_site.hpp"

#include "apps/desktop/games/games.hpp"
#include "apps/desktop/games/package_install.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

// The environment handed on to each spawned child.
extern char** environ;

namespace quorvel::demo {
namespace {

TEST(SampleGame, InstallsWithTheAppsInstallerAndServesItsPageFiles) {
    SampleGame const game = make_sample_game();
    testing::TempDir root;
    auto const package = root.path() / "package.zip";
    testing::write_test_file(package, game.package);
    auto const games_dir = root.path() / "games";

    // The installer takes the package's path on disk, which is why the bytes were written to a
    // file first.
    auto const installed = games::install_game_package(games_dir, game.id, game.version, package);
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(installed->path, game.id);

    // The Hub's Play link opens the start page as "game.html"; the page then loads its files beside it.
    games::Games library(games_dir);
    // The package holds no "game.html"; the test expects resolve_game_file to answer that name
    // with the start page, and the two other names with the files of the same names.
    for (char const* name : {"game.html", "game.js", "game.css"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(games::resolve_game_file(library, *installed, name));
    }
}

TEST(SampleGame, ListingDescribesThePackageUnderTheGamesDownloadPrefix) {
    SampleGame const game = make_sample_game();
    std::string const base = "http://127.0.0.1:4321";
    auto const listing = parse_json(games_listing(game, base));
    ASSERT_TRUE(listing) << listing.error().message();
    ASSERT_TRUE(listing->is_array());
    ASSERT_EQ(listing->size(), 1u);
    auto const& entry = listing->at(0);
    EXPECT_EQ(entry.at("id"), game.id);
    EXPECT_EQ(entry.at("version"), game.version);
    auto const& download = entry.at("download");
    // Only the prefix is checked, so the archive's file name may change without failing this test.
    EXPECT_TRUE(download.at("url").get<std::string>().starts_with(base + "/games/" + game.id + "/"));
    EXPECT_EQ(download.at("size"), game.package.size());
    EXPECT_EQ(download.at("sha256"), sha256_hex(game.package));
}

// Runs `argv` to its end; its exit status, or -1 when it didn't start.
int run(std::vector<std::string> argv) {
    // The pointers refer to argv's own strings; argv is taken by value and outlives the spawn, so
    // they stay valid.
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn doesn't search PATH, so args[0] must be a path to the executable.
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal also counts as -1, the same as one that failed to start.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The ORX launcher's "New game..." runs "bin/bun <runtime>/sdk/create/index.mjs FOLDER": the sample
// component's starter makes the game there, and refuses a folder that already holds something.
TEST(SampleComponent, ItsGameStarterMakesANewGameInTheChosenFolder) {
    testing::TempDir root;
    auto const component = root.path() / "orx";
    for (auto const& file : make_sample_component("http://127.0.0.1:4321").files) {
        testing::write_test_file(component / file.name, file.data);
        // Only entries that carry a mode get one, masked to the permission bits; without them
        // bin/bun couldn't be run.
        if (file.unix_mode)
            std::filesystem::permissions(component / file.name,
                                         static_cast<std::filesystem::perms>(*file.unix_mode & 0777));
    }
    auto const bun = (component / "bin/bun").string();
    auto const starter = (component / "runtime/sdk/create/index.mjs").string();
    // The folder name holds a space, so the starter must take it as one argument; the title check
    // below expects this name as it stands.
    auto const game = root.path() / "games" / "My Game";

    ASSERT_EQ(run({bun, starter, game.string()}), 0);
    std::ifstream page(game / "index.html");
    std::string const text((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("<title>My Game</title>"), std::string::npos) << text;

    // The folder now holds the new game, so a second run must be refused.
    EXPECT_NE(run({bun, starter, game.string()}), 0);
    // Without a folder argument the starter must fail as well.
    EXPECT_NE(run({bun, starter}), 0);
}

} // namespace
} // namespace quorvel::demo
