#include "platform/process.hpp"
#include "plugins/orx/open_game.hpp"
#include "plugins/orx/orx.hpp"
#include "shell/window.hpp"
#include "testing/process_state.hpp"
#include "testing/service_skip.hpp"
#include "testing/temp_dir.hpp"
#include "tests/e2e/real_shell.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

namespace quorvel::e2e {
namespace {

namespace fs = std::filesystem;

void write_script(fs::path const& path, std::string const& body) {
    testing::write_test_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
}

// A Quorvel with real windows under `dir` that ends on signals, whose editors ignore SIGTERM and start a
// child that ignores it too (in a session of its own with `child_in_own_session`). Each editor writes its own
// id and its child's to the file named by its game folder, then announces itself. `exiting` turns true on the
// main thread when the loop begins to end.
Result<std::unique_ptr<RealShell>> stubborn_quorvel(fs::path const& dir, bool child_in_own_session,
                                                    bool& exiting) {
    auto const component = dir / "orx" / "current";
    write_script(component / "bin" / "bun", "exec /bin/sh \"$@\"\n");
    write_script(component / "runtime/editor-core/src/cli.ts",
                 std::string("[ \"$1\" = open ] || exit 3\n"
                             "trap '' TERM\n") +
                     (child_in_own_session ? "setsid " : "") +
                     "sh -c 'trap \"\" TERM; while :; do sleep 0.05; done' &\n"
                     "echo $$ $! > \"$2.tmp\" && mv \"$2.tmp\" \"$2.pids\"\n"
                     "echo \"ORX: Stubborn at http://127.0.0.1:9/\" >&2\n"
                     "while :; do sleep 0.05; done\n");
    shell::Builder builder;
    builder.runtime_options(2, 0);
    builder.plugin(orx::orx_init(component));
    shell::Plugin watcher;
    watcher.name = "watcher";
    watcher.on_event = [&exiting](shell::App&, shell::RunEvent const& event) {
        exiting = exiting || event.kind == shell::RunEvent::Kind::exiting;
    };
    builder.plugin(std::move(watcher));
    shell::ShellConfig config;
    config.identifier = "test.orx.exit";
    config.data_dir = dir / "data";
    config.cache_dir = dir / "cache";
    config.end_on_signals = true;
    return RealShell::create(std::move(builder), std::move(config));
}

// SIGTERM to a Quorvel with real windows and five editors that ignore SIGTERM, each with a child that ignores
// it too: the editors get their stop wait together, so the loop ends about one wait later, and none of the
// ten processes is left.
TEST(OrxInRealWindows, SigtermEndsFiveStubbornEditorTreesWithinOneStopWait) {
    testing::TempDir dir;
    bool exiting = false; // main thread only
    auto real = stubborn_quorvel(dir.path(), false, exiting);
    if (!real)
        QV_SKIP_WITHOUT_SERVICE() << real.error().message();
    auto& app = (*real)->app();

    std::vector<std::future<Result<void>>> opened;
    std::vector<fs::path> games;
    for (int i = 0; i < 5; ++i) {
        games.push_back(dir.path() / "games" / std::to_string(i));
        fs::create_directories(games.back());
        opened.push_back(std::async(std::launch::async, [&app, game = games.back().string()] {
            return orx::open_game_in_editor(app, "main", game);
        }));
    }
    ASSERT_TRUE((*real)->run_until([&] {
        return std::all_of(opened.begin(), opened.end(), [](auto& f) {
            return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
    }));
    std::vector<pid_t> pids;
    for (std::size_t i = 0; i < games.size(); ++i) {
        auto const result = opened[i].get();
        ASSERT_TRUE(result) << result.error().message();
        auto const tree = testing::read_pids(games[i].string() + ".pids");
        pids.insert(pids.end(), tree.begin(), tree.end());
    }
    ASSERT_EQ(pids.size(), 10u);

    auto const began = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE((*real)->run_until([&] { return exiting; }, std::chrono::seconds(60)));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(7));
    // A process sent SIGKILL may take a moment to be gone.
    auto const gone = [&] { return std::none_of(pids.begin(), pids.end(), testing::is_running); };
    while (!gone() && std::chrono::steady_clock::now() - began < std::chrono::seconds(7))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(gone());
}

// How the stop of a stubborn editor comes about in the second run below.
constexpr char const* ROLE = "QV_ORX_E2E_ROLE";
constexpr char const* ROLE_DIR = "QV_ORX_E2E_DIR";

// The second run's part: a Quorvel with real windows opens its games (ten for "sigterm-ten", else one) whose
// editors ignore SIGTERM and have a child that ignores it too in a session of its own, then ends as the role
// says.
void play_quorvel(std::string const& role, fs::path const& dir) {
    bool exiting = false; // main thread only
    auto real = stubborn_quorvel(dir, true, exiting);
    ASSERT_TRUE(real) << real.error().message();
    auto& app = (*real)->app();
    int const count = role == "sigterm-ten" ? 10 : 1;
    std::vector<std::future<Result<void>>> opened;
    for (int i = 0; i < count; ++i) {
        auto const game = dir / (i == 0 ? std::string("game") : "game" + std::to_string(i));
        fs::create_directories(game);
        opened.push_back(std::async(std::launch::async, [&app, game] {
            return orx::open_game_in_editor(app, "main", game.string());
        }));
    }
    ASSERT_TRUE((*real)->run_until(
        [&] {
            return std::all_of(opened.begin(), opened.end(), [](auto& f) {
                return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            });
        },
        std::chrono::seconds(120)));
    for (auto& f : opened) {
        auto const result = f.get();
        ASSERT_TRUE(result) << result.error().message();
    }
    testing::write_test_file(dir / "opened", "");
    if (role.starts_with("sigterm")) {
        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
        ASSERT_TRUE((*real)->run_until([&] { return exiting; }, std::chrono::seconds(60)));
    } else if (role == "close") {
        auto const window = app.window(orx::game_window_label((dir / "game").string()));
        ASSERT_TRUE(window);
        ASSERT_TRUE(window->close());
        // Lives on, its window gone, until the first run has looked and ends it.
        (void)(*real)->run_until([] { return false; }, std::chrono::seconds(60));
    } else {
        // Waits to be killed.
        (void)(*real)->run_until([] { return false; }, std::chrono::seconds(60));
    }
}

// Starts this test binary again to play Quorvel in `role` under `dir`, and waits until it has opened its
// games; false when it never did.
bool start_playing(std::string const& test, std::string const& role, fs::path const& dir,
                   platform::RunningProcess& running) {
    platform::CommandLine quorvel;
    quorvel.program = fs::read_symlink("/proc/self/exe");
    quorvel.args = {"--gtest_filter=OrxInRealWindows." + test};
    quorvel.set_env(ROLE, role);
    quorvel.set_env(ROLE_DIR, dir.string());
    quorvel.out = platform::Stdio::null;
    auto started = platform::spawn_process(quorvel);
    if (!started)
        return false;
    running = std::move(*started);
    auto const opened = [&] { return fs::exists(dir / "opened"); };
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!opened() && !running.child.has_ended() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return opened();
}

// A figure of the busy-machine case below from the environment, for the soak (bench/); `usual` otherwise.
int from_env(char const* name, int usual) {
    char const* text = std::getenv(name);
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : usual;
}

// Ten editors that ignore SIGTERM, each with a child that ignores it too in a session of its own, on a
// machine made busy beside the test: SIGTERM ends Quorvel, and none of the twenty processes is left a few
// seconds after its end. The tests run it once with a busy loop per core and a generous deadline; the soak
// sets QV_ORX_BUSY_ROUNDS, QV_ORX_BUSY_LOOPS_PER_CORE and QV_ORX_BUSY_GONE_MS to its figures.
TEST(OrxInRealWindows, TenStubbornEditorTreesEndWithQuorvelOnABusyMachine) {
    if (char const* role = std::getenv(ROLE)) {
        play_quorvel(role, std::getenv(ROLE_DIR));
        return;
    }
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
        QV_SKIP_WITHOUT_SERVICE() << "no display";
    int const rounds = from_env("QV_ORX_BUSY_ROUNDS", 1);
    auto const gone_within = std::chrono::milliseconds(from_env("QV_ORX_BUSY_GONE_MS", 10000));
    unsigned const loops =
        std::max(1u, std::thread::hardware_concurrency()) * from_env("QV_ORX_BUSY_LOOPS_PER_CORE", 1);
    int left_behind = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        testing::TempDir dir;
        platform::RunningProcess running;
        ASSERT_TRUE(start_playing("TenStubbornEditorTreesEndWithQuorvelOnABusyMachine", "sigterm-ten",
                                  dir.path(), running))
            << "the second run never opened its games";
        std::vector<pid_t> pids;
        for (int i = 0; i < 10; ++i) {
            auto const tree = testing::read_pids(
                dir.path() / ((i == 0 ? std::string("game") : "game" + std::to_string(i)) + ".pids"));
            pids.insert(pids.end(), tree.begin(), tree.end());
        }
        ASSERT_EQ(pids.size(), 20u);
        // The load runs while Quorvel stops its editors, and until their processes are looked at.
        std::atomic<bool> busy = true;
        std::vector<std::jthread> burners;
        for (unsigned i = 0; i < loops; ++i)
            burners.emplace_back([&busy] {
                while (busy.load(std::memory_order_relaxed)) {
                }
            });
        EXPECT_TRUE(running.child.wait_for(std::chrono::seconds(60))) << "the second run did not end";
        auto const ended = std::chrono::steady_clock::now();
        auto const gone = [&] { return std::none_of(pids.begin(), pids.end(), testing::is_running); };
        while (!gone() && std::chrono::steady_clock::now() - ended < gone_within)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        busy = false;
        burners.clear();
        left_behind += gone() ? 0 : 1;
        EXPECT_TRUE(gone()) << "processes of the editors outlived Quorvel";
        for (pid_t pid : pids)
            if (testing::is_running(pid))
                ::kill(pid, SIGKILL);
        running.child.terminate();
        running.child.finish_stop(platform::real_sleeper());
    }
    std::printf("busy machine: %d of %d exits left processes behind\n", left_behind, rounds);
}

// However the editor's stop comes about (Quorvel's exit by SIGTERM, a SIGKILL of Quorvel, the game window
// closed), none of the editor's processes is left shortly after the stop wait, not even the one that moved
// into a session of its own and lost its parent in the stop. The test binary plays Quorvel in a second run.
TEST(OrxInRealWindows, NoProcessOfAStubbornEditorOutlivesItsStop) {
    if (char const* role = std::getenv(ROLE)) {
        play_quorvel(role, std::getenv(ROLE_DIR));
        return;
    }
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
        QV_SKIP_WITHOUT_SERVICE() << "no display";
    // The stop wait (5 s) and two seconds more.
    constexpr auto GONE = std::chrono::seconds(7);
    for (std::string const role : {"sigterm", "kill", "close"}) {
        SCOPED_TRACE(role);
        testing::TempDir dir;
        platform::RunningProcess running;
        ASSERT_TRUE(start_playing("NoProcessOfAStubbornEditorOutlivesItsStop", role, dir.path(), running))
            << "the second run never opened its game";
        auto const pids = testing::read_pids(dir.path() / "game.pids");
        ASSERT_EQ(pids.size(), 2u);
        if (role == "kill")
            ::kill(-running.child.pid(), SIGKILL); // the second run and the guard it runs under
        if (role == "sigterm") {
            EXPECT_TRUE(running.child.wait_for(std::chrono::seconds(60))) << "the second run did not end";
        }
        auto const began = std::chrono::steady_clock::now();
        auto const gone = [&] { return std::none_of(pids.begin(), pids.end(), testing::is_running); };
        while (!gone() && std::chrono::steady_clock::now() - began < GONE)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(gone()) << "processes of the editor outlived its stop";
        for (pid_t pid : pids)
            if (testing::is_running(pid))
                ::kill(pid, SIGKILL);
        running.child.terminate();
        running.child.finish_stop(platform::real_sleeper());
    }
}

} // namespace
} // namespace quorvel::e2e
