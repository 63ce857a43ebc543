/*
 * Tests the plain command bodies against a queue world whose `start_worker` hook only records job
 * ids. No download runs, and a started job stays active until a test ends it by hand with
 * `finish_download`. The helpers commit versions straight into the library and call
 * `game_install`, reading an answer that comes at once and keeping each answer cell so a later end
 * of the job can still fill it. The cases cover the order of argument checks, pending and played
 * versions, listing with sizes, refused removals, a remove racing an install, and auto jobs held
 * while a game runs.
 */
#include "apps/desktop/downloads/game_commands.hpp"

#include "apps/desktop/downloads/download_test_support.hpp"
#include "base/files.hpp"
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace quorvel::downloads {
namespace {

namespace fs = std::filesystem;

// The record's path equals the id, its entry is "index.html", it has no achievements and no notes,
// and its dir equals the version: ("g", "3") gives path "g" and dir "3".
games::Installed record_of(std::string id, std::string version) {
    return games::Installed{id, version, id, "index.html", std::nullopt, version, {}};
}

class GameCommands : public ::testing::Test {
  protected:
    GameCommands() {
        // Replaces the worker starter, so a started job only lands in `m_started` and stays
        // active.
        world.downloads->hooks.start_worker = [this](WorkerJob job) { m_started.push_back(job.id); };
    }

    // Installs a version as the library would after a download.
    void installed(std::string const& id, std::string const& version, std::size_t bytes = 10) {
        // Writes one file of `bytes` bytes so the size test can add it up.
        fs::create_directories(world.games_dir / id / version);
        ASSERT_TRUE(
            write_file_atomic(world.games_dir / id / version / "index.html", std::string(bytes, 'x')));
        // The commit is what records the version; for a game marked running it becomes the waiting
        // ("ready") version instead, as the tests below rely on.
        ASSERT_TRUE(games::commit_install(*world.games, record_of(id, version)));
    }
    // The answer of "game_install" when it comes at once, or "<waiting>".
    std::string install(std::string id, std::string version, std::optional<Source> source = std::nullopt,
                        bool auto_ = false) {
        // A synchronous answer overwrites "<waiting>" before the return. A queued job leaves the
        // cell for a later `finish_download` to fill.
        auto answer = std::make_shared<std::string>("<waiting>");
        game_install(*world.downloads,
                     GameInstallRequest{std::move(id), std::move(version), std::move(source), auto_, {}},
                     [answer](Result<games::Installed> r) {
                         *answer = r ? games::serialize_installed_reply(*r) : r.error().message();
                     });
        // Cells are kept in call order, so `m_answers[i]` is the i-th install of the test.
        m_answers.push_back(answer);
        return *answer;
    }

    games::test::TempFolder root;
    test::QueueWorld world{root.path(), /*workers=*/false};
    std::vector<std::string> m_started;
    std::vector<std::shared_ptr<std::string>> m_answers;
};

TEST_F(GameCommands, GameInstallChecksItsArgumentsInOrder) {
    std::string const url = world.package_url("g");
    // 64 characters is the length of SHA-256 hex text; the "abc" hash below is refused as a
    // download.
    std::string const sha = std::string(64, 'A');
    EXPECT_EQ(install("My-Game", "1.0.0"), "That isn't a game the Hub lists.");
    // The bad version fails as a game before its foreign URL is looked at, which shows the version
    // check comes before the source check.
    EXPECT_EQ(install("g", "..", Source{"http://elsewhere/", 1, "x"}), "That isn't a game the Hub lists.");
    EXPECT_EQ(install("g", ".1"), "That isn't a game the Hub lists.");
    EXPECT_EQ(install("g", "1.0.0", Source{world.site.url() + "/dl/games/gx/p.zip", 1, sha}),
              "That isn't a download the Hub lists.");
    EXPECT_EQ(install("g", "1.0.0", Source{url, 1, "abc"}), "That isn't a download the Hub lists.");
    // No refused request left a record in the queue.
    EXPECT_TRUE(download_record_list(*world.downloads).empty());

    EXPECT_EQ(install("g", "1.0.0+build_7", Source{url, 1, sha}), "<waiting>");
    // While a job for "g" is active, another version answers at once with the active version's
    // message and starts nothing more.
    EXPECT_EQ(install("g", "2.0.0"), "Version 1.0.0+build_7 of this game is already downloading.");
    EXPECT_EQ(m_started, (std::vector<std::string>{"g"}));
    // A cancel alone does not end an active job. Once `finish_download` ends it, the sixth install
    // (index 5, the queued one) receives "cancelled".
    cancel_download(*world.downloads, "g"); // active: its worker would end it
    finish_download(*world.downloads, "g", "1.0.0+build_7", fail(std::string(played::CANCELLED)));
    EXPECT_EQ(*m_answers[5], "cancelled");
}

TEST_F(GameCommands, APendingVersionAnswersAtOnceAndThePlayedVersionIsRefused) {
    installed("g", "2");
    // With "g" marked running, committing version 3 leaves it waiting rather than replacing
    // version 2.
    games::set_running_game(*world.games, "g");
    installed("g", "3"); // committed while playing: waits
    EXPECT_EQ(install("g", "3"), games::serialize_installed_reply(record_of("g", "3")));
    EXPECT_EQ(install("g", "2"), "Leave the game first.");
    EXPECT_EQ(install("g", "4"), "<waiting>") << "another version may download while the game runs";
    // Only version 4 made a record; the waiting and refused answers queued nothing.
    EXPECT_TRUE(download_record_list(*world.downloads).size() == 1);
}

TEST_F(GameCommands, GamesInstalledListsSizesAndWaitingVersions) {
    EXPECT_EQ(games_installed(*world.games), Json::array());
    installed("a", "1", 100);
    installed("b", "1", 7);
    // A partial file in the download folder also counts toward the game's bytes.
    fs::create_directories(world.games_dir / "a" / DOWNLOAD_FOLDER);
    ASSERT_TRUE(write_file_atomic(world.games_dir / "a" / DOWNLOAD_FOLDER / "2.part", std::string(50, 'p')));
    games::set_running_game(*world.games, "b");
    installed("b", "2", 3);

    Json const list = games_installed(*world.games);
    ASSERT_EQ(list.size(), 2u);
    auto const install_json_size = [&](std::string const& id) {
        return fs::file_size(world.games_dir / id / games::INSTALL_RECORD);
    };
    for (auto const& entry : list) {
        std::string const id = entry["id"];
        SCOPED_TRACE(id);
        if (id == "a") {
            EXPECT_EQ(entry["ready"], nullptr);
            // For "a", bytes are 100 of index, 50 of the part file and the install record.
            EXPECT_EQ(entry["bytes"], 100 + 50 + install_json_size("a"));
        } else {
            EXPECT_EQ(entry["version"], "1");
            EXPECT_EQ(entry["ready"], "2");
            // For "b", both versions' files count, plus its install record and pending record.
            EXPECT_EQ(entry["bytes"], 7 + 3 + install_json_size("b") +
                                          fs::file_size(world.games_dir / "b" / games::PENDING_RECORD));
        }
        std::vector<std::string> keys;
        for (auto const& [key, value] : entry.items())
            keys.push_back(key);
        // The record's own fields come first, then "ready" and "bytes".
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "version", "path", "entry", "achievements", "dir",
                                                  "notes", "ready", "bytes"}));
    }

    // Once no game runs, the waiting version 2 replaces version 1 and "ready" clears.
    game_running(*world.downloads, *world.games, std::nullopt);
    for (auto const& entry : games_installed(*world.games)) {
        if (entry["id"] == "b") {
            EXPECT_EQ(entry["version"], "2");
            EXPECT_EQ(entry["ready"], nullptr);
        }
    }
}

TEST_F(GameCommands, GameRemoveRefusesWhileDownloadingOrPlayingAndOtherwiseDeletesTheGame) {
    installed("g", "1");
    for (std::string const& id :
         {std::string("G"), std::string("g_1"), std::string(), std::string(65, 'g')}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(game_remove(*world.downloads, *world.games, id).error().message(),
                  "That isn't a game the Hub lists.");
    }
    games::set_running_game(*world.games, "g");
    EXPECT_EQ(install("g", "2"), "<waiting>");
    // The game is both running and downloading here; the download refusal wins, so that check
    // comes first.
    EXPECT_EQ(game_remove(*world.downloads, *world.games, "g").error().message(),
              "This game is still downloading. Cancel it first.");
    // Failing the job removes it, leaving only the running check to refuse.
    finish_download(*world.downloads, "g", "2", fail("x"));
    EXPECT_EQ(game_remove(*world.downloads, *world.games, "g").error().message(), "Leave the game first.");
    EXPECT_TRUE(fs::exists(world.games_dir / "g"));
    // Refusals send no "games-changed" event and leave the folder.
    EXPECT_TRUE(world.recorder.events(std::string(GAMES_CHANGED_EVENT)).empty());

    game_running(*world.downloads, *world.games, "NotASlug"); // counts as no game
    ASSERT_TRUE(game_remove(*world.downloads, *world.games, "g"));
    EXPECT_FALSE(fs::exists(world.games_dir / "g"));
    EXPECT_TRUE(world.games->installed.snapshot().empty());
    // Gone already: still answers null and tells the windows.
    EXPECT_EQ(game_remove(*world.downloads, *world.games, "g").value(), Json(nullptr));
    EXPECT_EQ(world.recorder.events(std::string(GAMES_CHANGED_EVENT)),
              (std::vector<Json>{Json("g"), Json("g")}));
}

TEST_F(GameCommands, AnInstallDuringARemoveWaitsForTheFolderToGo) {
    installed("g", "1");
    bool folder_at_start = true;
    // Records whether the old version's folder still existed when the job was started.
    world.downloads->hooks.start_worker = [this, &folder_at_start](WorkerJob job) {
        folder_at_start = fs::exists(world.games_dir / job.id / "1");
        m_started.push_back(job.id);
    };
    // The remove is held inside its deletion, past its checks, by a claim on the game's folder.
    std::optional<games::CommitGate::Claim> held(world.games->commits.claim("g"));
    std::optional<Result<Json>> removed;
    std::thread remover([&] { removed = game_remove(*world.downloads, *world.games, "g"); });
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits up to 10 seconds for the remove to block on the gate. On failure it releases and joins
    // first, since destroying a joinable `std::thread` terminates the program.
    while (world.games->commits.waiting_for_testing() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    if (world.games->commits.waiting_for_testing() == 0) {
        held.reset();
        remover.join();
        FAIL() << "the remove never reached the game's folder";
    }

    // An install during the deletion queues but must not start.
    EXPECT_EQ(install("g", "2"), "<waiting>");
    EXPECT_TRUE(m_started.empty()) << "a job started while its game's folder was being deleted";
    // The queued job already makes a second remove refuse.
    EXPECT_EQ(game_remove(*world.downloads, *world.games, "g").error().message(),
              "This game is still downloading. Cancel it first.");
    // Releasing the claim lets the remove finish; only then does the job start, with the old
    // folder gone.
    held.reset();
    remover.join();
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(removed->value(), Json(nullptr));
    EXPECT_EQ(m_started, (std::vector<std::string>{"g"}));
    EXPECT_FALSE(folder_at_start) << "the job started before the old folder was gone";
}

TEST_F(GameCommands, GameRunningHoldsAutoJobsUntilTheGameStops) {
    // While a game runs, an auto job queues without starting, and reporting the same game again
    // starts nothing. Clearing the running game starts it.
    game_running(*world.downloads, *world.games, "playing");
    EXPECT_EQ(install("a1", "1", std::nullopt, true), "<waiting>");
    EXPECT_TRUE(m_started.empty());
    game_running(*world.downloads, *world.games, "playing");
    EXPECT_TRUE(m_started.empty());
    game_running(*world.downloads, *world.games, std::nullopt);
    EXPECT_EQ(m_started, (std::vector<std::string>{"a1"}));
    // The started job lists as downloading, with nothing received and an unknown total.
    EXPECT_EQ(games_downloads(*world.downloads).dump(),
              R"([{"id":"a1","version":"1","state":"downloading","received":0,"total":null,"error":null}])");
}

} // namespace
} // namespace quorvel::downloads
