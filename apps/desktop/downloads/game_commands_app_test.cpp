/*
 * Runs one install through the application-form commands in a headless shell. It checks that the
 * page's responder gets the installed record, that the "main" window hears the job go from
 * "queued" to "done", and that the taskbar reached full progress and then cleared. It also checks
 * that the game then lists and can be removed.
 */
#include "apps/desktop/downloads/game_commands_app.hpp"

#include "apps/desktop/downloads/download_test_support.hpp"
#include "apps/desktop/downloads/download_worker.hpp"
#include "base/json.hpp"
#include "shell/headless_harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

namespace quorvel::downloads {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(GameCommandsInTheApp, AnInstallAnswersItsPageAndShowsOnMainAndItsTaskbar) {
    games::test::TempFolder root;
    test::QueueWorld world(root.path(), /*workers=*/false);
    shell::ShellConfig config;
    config.identifier = "es.brivok.quorvel.test";
    config.data_dir = root.path() / "data";
    auto harness = shell::HeadlessHarness::create(shell::Builder{}, config).value();
    shell::App& app = harness->app();
    app.manage<games::Games>(world.games);
    app.manage<Downloads>(world.downloads);
    // The plain world's queue is wired to the app here, so its events, taskbar updates and worker
    // starts go through the shell.
    connect_downloads(app, world.downloads, world.env);
    shell::WindowOptions main;
    main.label = "main";
    main.url = "quorvel://localhost/";
    // The window is open before the install so it can receive the job's status events.
    ASSERT_TRUE(harness->open_window(main));

    std::string const package = games::test::game_package("g", "1.0.0");
    Source const source = world.serve_package("g", package);
    // The promise is shared so the responder's closure can hold it until the job answers on
    // another thread.
    auto answer = std::make_shared<std::promise<shell::Outcome>>();
    auto outcome = answer->get_future();
    game_install(app, GameInstallRequest{"g", "1.0.0", source, false, {}},
                 shell::CommandResponder([answer](shell::Outcome o) { answer->set_value(std::move(o)); }));
    // Bounds the wait so a stuck job fails the test instead of hanging it.
    ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
    auto const got = outcome.get();
    ASSERT_TRUE(got.ok()) << got.error;
    EXPECT_EQ(
        dump_json(*got.value),
        R"({"id":"g","version":"1.0.0","path":"g","entry":"dist/index.html","achievements":null,"dir":"1.0.0","notes":[]})");

    // The last status reaches the window after the answer; wait for it briefly.
    std::vector<std::string> states;
    // Polls up to 200 times at 10 ms, about two seconds, because the final "done" status may
    // arrive after the answer.
    for (int i = 0; i < 200; ++i) {
        states.clear();
        for (auto const& e : harness->events("main")) {
            if (e.event == GAME_DOWNLOAD_EVENT)
                states.push_back(e.payload["state"]);
        }
        if (!states.empty() && states.back() == "done")
            break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front(), "queued");
    EXPECT_EQ(states.back(), "done");
    auto const bar = harness->taskbar("main");
    ASSERT_FALSE(bar.empty());
    // The last taskbar state is cleared (none, 0), and a full bar (normal, 100) appeared before
    // it.
    EXPECT_EQ(bar.back(), (shell::TaskbarProgress{shell::ProgressState::none, 0}));
    EXPECT_NE(std::find(bar.begin(), bar.end(), shell::TaskbarProgress{shell::ProgressState::normal, 100}),
              bar.end());

    auto const listed = games_installed(app).value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], "g");
    // A successful remove answers null and deletes the game's folder.
    EXPECT_EQ(game_remove(app, "g").value(), Json(nullptr));
    EXPECT_FALSE(fs::exists(world.games_dir / "g"));
}

} // namespace
} // namespace quorvel::downloads
