#include "tools/fake-site/sample_game.hpp"

#include "apps/desktop/games/games.hpp"
#include "apps/desktop/games/package_install.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

namespace quorvel::demo {
namespace {

TEST(SampleGame, InstallsWithTheAppsInstallerAndServesItsPageFiles) {
    SampleGame const game = make_sample_game();
    testing::TempDir root;
    auto const package = root.path() / "package.zip";
    testing::write_test_file(package, game.package);
    auto const games_dir = root.path() / "games";

    auto const installed = games::install_game_package(games_dir, game.id, game.version, package);
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(installed->path, game.id);

    // The Hub's Play link opens the start page as "game.html"; the page then loads its files beside it.
    games::Games library(games_dir);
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
    EXPECT_TRUE(download.at("url").get<std::string>().starts_with(base + "/games/" + game.id + "/"));
    EXPECT_EQ(download.at("size"), game.package.size());
    EXPECT_EQ(download.at("sha256"), sha256_hex(game.package));
}

} // namespace
} // namespace quorvel::demo
