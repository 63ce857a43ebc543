#include "plugins/orx/open_game.hpp"
#include "plugins/orx/orx_fixture.hpp"
#include "plugins/orx/recent.hpp"
#include "testing/process_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <sstream>

namespace quorvel::orx::test {
namespace {

using quorvel::testing::is_running;
using quorvel::testing::read_pids;

bool all_gone_within(std::vector<pid_t> const& pids, std::chrono::milliseconds limit) {
    auto const until = std::chrono::steady_clock::now() + limit;
    auto const gone = [&] { return std::none_of(pids.begin(), pids.end(), is_running); };
    while (std::chrono::steady_clock::now() < until && !gone())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return gone();
}

// An editor that ignores SIGTERM and starts a process that ignores it too; it writes both pids to `pids`
// before it announces itself.
std::string stubborn_tool(fs::path const& pids) {
    return "if [ \"$1\" = open ]; then\n"
           "  trap '' TERM\n"
           "  sh -c 'trap \"\" TERM; while :; do sleep 0.05; done' &\n"
           "  echo $$ $! > '" +
           pids.string() + ".tmp' && mv '" + pids.string() + ".tmp' '" + pids.string() +
           "'\n"
           "  echo \"ORX: Stubborn at http://127.0.0.1:4100/\" >&2\n"
           "  while :; do sleep 0.05; done\n"
           "fi\n"
           "exit 3\n";
}

// The stop wait (50 looks 100 ms apart) plus a second.
constexpr std::chrono::milliseconds TREE_GONE{6000};

TEST_F(OrxFixture, ClosingTheGameWindowEndsTheEditorsWholeTree) {
    auto const pids_file = tmp.path() / "pids";
    editor_tool(stubborn_tool(pids_file));
    auto const dir = game("stubborn").string();
    ASSERT_TRUE(call("open_recent", {{"dir", dir}}).ok());
    auto const pids = read_pids(pids_file);
    ASSERT_EQ(pids.size(), 2u);
    harness->close(game_window_label(dir));
    EXPECT_TRUE(all_gone_within(pids, TREE_GONE));
}

// The exit waits once for all editors, not once for each: five that ignore SIGTERM, each with a child that
// ignores it too, are all gone about one stop wait after the exit began.
TEST_F(OrxFixture, ExitEndsFiveStubbornEditorTreesWithinOneStopWait) {
    state()->sleep = real_sleeper();
    std::vector<pid_t> pids;
    for (int i = 0; i < 5; ++i) {
        auto const pids_file = tmp.path() / ("pids" + std::to_string(i));
        editor_tool(stubborn_tool(pids_file));
        ASSERT_TRUE(call("open_recent", {{"dir", game("stubborn" + std::to_string(i)).string()}}).ok());
        auto const tree = read_pids(pids_file);
        ASSERT_EQ(tree.size(), 2u);
        pids.insert(pids.end(), tree.begin(), tree.end());
    }
    auto const began = std::chrono::steady_clock::now();
    app().exit(0);
    ASSERT_TRUE(harness->wait_for_exit(std::chrono::seconds(60)));
    auto const exit_took = std::chrono::steady_clock::now() - began;
    EXPECT_LT(exit_took, std::chrono::seconds(7));
    // A process sent SIGKILL may take a moment to be gone.
    EXPECT_TRUE(all_gone_within(
        pids, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(7) - exit_took)));
}

// The exit stops the editors and the tools' runs together, with one stop wait for them all however many
// ignore SIGTERM: two stubborn editors, a trust run and the product's program that hang and ignore SIGTERM
// too. The wait's looks are counted: a wait for each editor would take more than one wait's looks.
TEST_F(OrxFixture, ExitStopsEditorsAndToolRunsWithinOneSharedStopWait) {
    std::atomic<int> looks = 0;
    state()->sleep = [&looks](std::chrono::milliseconds) {
        ++looks;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    auto const hang = [](fs::path const& pid_file) {
        return "trap '' TERM\necho $$ > '" + pid_file.string() + ".tmp' && mv '" + pid_file.string() +
               ".tmp' '" + pid_file.string() + "'\nwhile :; do sleep 0.05; done\n";
    };
    auto const trust_pid = tmp.path() / "trust", secret_pid = tmp.path() / "secret";
    std::vector<pid_t> pids;
    for (int i = 0; i < 2; ++i) {
        auto const pids_file = tmp.path() / ("pids" + std::to_string(i));
        editor_tool(stubborn_tool(pids_file));
        ASSERT_TRUE(call("open_recent", {{"dir", game("stubborn" + std::to_string(i)).string()}}).ok());
        auto const tree = read_pids(pids_file);
        ASSERT_EQ(tree.size(), 2u);
        pids.insert(pids.end(), tree.begin(), tree.end());
    }
    editor_tool("if [ \"$1\" = trust ]; then\n" + hang(trust_pid) +
                "fi\necho \"$2 is not trusted yet\" >&2\nexit 1\n");
    write_script(component / "bin" / "quorvel", "cat > /dev/null\n" + hang(secret_pid));
    dialogs->script_answer(true);
    auto trusting =
        harness->invoke("orx-launcher", "plugin:orx|open_recent", {{"dir", game("new").string()}});
    auto storing = harness->invoke("orx-launcher", "plugin:orx|secret_set",
                                   {{"name", "generation-token"}, {"value", "v"}});
    ASSERT_TRUE(eventually([&] { return fs::exists(trust_pid) && fs::exists(secret_pid); }));
    pids.push_back(read_pids(trust_pid).at(0));
    pids.push_back(read_pids(secret_pid).at(0));

    app().exit(0);
    ASSERT_TRUE(harness->wait_for_exit(std::chrono::seconds(60)));
    EXPECT_EQ(looks, platform::STOP_LOOKS) << "not one shared stop wait";
    EXPECT_TRUE(all_gone_within(pids, TREE_GONE));
    (void)shell::HeadlessHarness::await(std::move(trusting));
    (void)shell::HeadlessHarness::await(std::move(storing));
}

// An open that fails once the editor announced itself leaves no editor behind, and a retry leaves exactly
// one; a record that a new open replaces is stopped, never let go.
TEST_F(OrxFixture, AFailedOpenStopsItsEditorAndAReplacedRecordIsStopped) {
    auto const pids_file = tmp.path() / "pids", once = tmp.path() / "once";
    editor_tool("echo $$ >> '" + pids_file.string() + "'\nif [ -e '" + once.string() +
                "' ]; then echo 'ORX: Good at http://127.0.0.1:4100/' >&2\n"
                "else touch '" +
                once.string() + "'; echo 'ORX: Bad at not a url' >&2; fi\nexec sleep 1000\n");
    auto const dir = game("retry").string();
    EXPECT_THAT(call("open_recent", {{"dir", dir}}).error,
                ::testing::StartsWith("Bad editor URL not a url: "));
    auto pids = read_pids(pids_file);
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_TRUE(all_gone_within({pids[0]}, TREE_GONE)) << "the editor of the failed open was left running";
    EXPECT_TRUE(state()->editors.with_lock([](auto& e) { return e.empty(); }));
    EXPECT_TRUE(state()->games.snapshot().empty());

    ASSERT_TRUE(call("open_recent", {{"dir", dir}}).ok());
    pids = read_pids(pids_file);
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_TRUE(is_running(pids[1]));
    EXPECT_EQ(state()->editors.with_lock([](auto& e) { return e.size(); }), 1u);

    // A record without a window under another folder's label, as a lost race would leave one.
    auto const other = game("replaced").string();
    platform::CommandLine sleeper;
    sleeper.program = "/bin/sleep";
    sleeper.args = {"1000"};
    sleeper.in = platform::Stdio::pipe;
    auto earlier = platform::spawn_process(sleeper);
    ASSERT_TRUE(earlier) << earlier.error().message();
    pid_t const earlier_pid = earlier->child.pid();
    state()->editors.with_lock([&](auto& e) {
        e.insert_or_assign(game_window_label(other),
                           EditorProcess{std::move(earlier->child), std::move(earlier->in)});
    });
    ASSERT_TRUE(call("open_recent", {{"dir", other}}).ok());
    EXPECT_TRUE(all_gone_within({earlier_pid}, TREE_GONE)) << "the replaced record was let go";
}

// Two opens of one folder at once: the second waits for the first, whose editor is slow to announce itself,
// then brings the first one's window forward. One editor runs, the one recorded for the window.
TEST_F(OrxFixture, ASecondOpenOfAFolderBeingOpenedBringsItsWindowForward) {
    auto const pids_file = tmp.path() / "pids", go = tmp.path() / "go";
    editor_tool(
        "echo $$ >> '" + pids_file.string() + "'\nwhile [ ! -e '" + go.string() +
        "' ]; do sleep 0.02; done\necho 'ORX: Twice at http://127.0.0.1:4100/' >&2\nexec sleep 1000\n");
    auto const dir = game("twice").string();
    auto const label = game_window_label(dir);
    auto first = harness->invoke("orx-launcher", "plugin:orx|open_recent", {{"dir", dir}});
    ASSERT_TRUE(eventually([&] { return read_pids(pids_file).size() == 1; }))
        << "the first open started no editor";
    auto second = harness->invoke("orx-launcher", "plugin:orx|open_recent", {{"dir", dir}});
    auto const waiting = [&] {
        return state()->opening.with_lock(
            [&](auto& opening) { return opening.contains(label) && opening.at(label).waiting == 1; });
    };
    ASSERT_TRUE(eventually([&] { return waiting() || read_pids(pids_file).size() > 1; }));
    EXPECT_EQ(read_pids(pids_file).size(), 1u) << "the second open started an editor of its own";
    quorvel::testing::write_test_file(go, "");
    auto const a = shell::HeadlessHarness::await(std::move(first));
    auto const b = shell::HeadlessHarness::await(std::move(second));
    EXPECT_TRUE(a.ok()) << a.error;
    EXPECT_TRUE(b.ok()) << b.error;
    auto const window = app().window(label);
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->is_focused());
    auto const pids = read_pids(pids_file);
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_TRUE(is_running(pids[0]));
    EXPECT_EQ(state()->editors.with_lock([](auto& e) { return e.size(); }), 1u);
    EXPECT_TRUE(state()->opening.with_lock([](auto& opening) { return opening.empty(); }));
}

// An editor whose first line is not UTF-8 can't announce itself any more: the open fails with a sentence and
// the editor, which would run on, is stopped.
TEST_F(OrxFixture, AnEditorWhoseFirstLineIsNotUtf8FailsTheOpenAndIsStopped) {
    auto const pid_file = tmp.path() / "pid";
    editor_tool("echo $$ > '" + pid_file.string() + ".tmp' && mv '" + pid_file.string() + ".tmp' '" +
                pid_file.string() + "'\nprintf 'bad \\377\\n' >&2\nexec sleep 1000\n");
    auto const opened = call("open_recent", {{"dir", game("garbled").string()}});
    EXPECT_EQ(opened.error, "ORX's output couldn't be read: it wrote a line that isn't UTF-8.");
    auto const pids = read_pids(pid_file);
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_TRUE(all_gone_within(pids, TREE_GONE)) << "the editor of the failed open was left running";
    EXPECT_TRUE(state()->editors.with_lock([](auto& e) { return e.empty(); }));
}

// The exit sends the tools' runs SIGTERM with the editors: a run that ends on it ends within the stop wait's
// first look, neither killed nor waited for to the end of the wait. Each look waits for the run's guard to
// end, a while at most, and once one has waited in vain the others pass at once.
TEST_F(OrxFixture, AtTheExitAToolRunThatEndsOnSigtermEndsWithinTheFirstLook) {
    auto const guard_file = tmp.path() / "guard", got = tmp.path() / "got";
    write_script(component / "bin" / "quorvel",
                 "cat > /dev/null\ntrap 'echo TERM > \"" + got.string() + "\"; exit 0' TERM\necho $PPID > '" +
                     guard_file.string() + ".tmp' && mv '" + guard_file.string() + ".tmp' '" +
                     guard_file.string() + "'\nwhile :; do sleep 0.05; done\n");
    auto storing = harness->invoke("orx-launcher", "plugin:orx|secret_set",
                                   {{"name", "generation-token"}, {"value", "v"}});
    ASSERT_TRUE(eventually([&] { return fs::exists(guard_file); })) << "the tool never ran";
    pid_t const guard = read_pids(guard_file).at(0);
    std::atomic<int> looks = 0;
    std::atomic<bool> waited_in_vain = false;
    state()->sleep = [&](std::chrono::milliseconds) {
        ++looks;
        if (!waited_in_vain && !all_gone_within({guard}, std::chrono::seconds(5)))
            waited_in_vain = true;
    };
    app().exit(0);
    ASSERT_TRUE(harness->wait_for_exit(std::chrono::seconds(60)));
    EXPECT_EQ(read(got), "TERM\n") << "the tool's run was not sent SIGTERM";
    EXPECT_LE(looks, 1) << "the stop waited for a run that had ended";
    (void)shell::HeadlessHarness::await(std::move(storing));
}

// After its announcement an editor writes a line that is not UTF-8, then a line every 100 ms: it runs on,
// since its output is still read, and nothing it writes after that line is copied.
TEST_F(OrxFixture, AnEditorWritingBadTextRunsOnAndIsNoLongerCopied) {
    auto const pid_file = tmp.path() / "pid", survived = tmp.path() / "survived";
    editor_tool("echo $$ > '" + pid_file.string() +
                "'\necho 'ORX: Talker at http://127.0.0.1:4100/' >&2\nprintf 'bad \\377\\n' >&2\n"
                "i=0; while [ $i -lt 30 ]; do echo \"later line $i\" >&2; sleep 0.1; i=$((i + 1)); done\n"
                "touch '" +
                survived.string() + "'\nexec sleep 1000\n");
    ::testing::internal::CaptureStderr();
    auto const opened = call("open_recent", {{"dir", game("talker").string()}});
    bool const ran_on =
        eventually([&] { return fs::exists(survived); }) || eventually([&] { return fs::exists(survived); });
    std::string const copied = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened.ok()) << opened.error;
    EXPECT_TRUE(ran_on) << "the editor died after its bad line";
    EXPECT_TRUE(is_running(read_pids(pid_file).at(0)));
    EXPECT_NE(copied.find("[orx] ORX: Talker at http://127.0.0.1:4100/"), std::string::npos);
    EXPECT_EQ(copied.find("later line"), std::string::npos);
}

// The test binary plays Quorvel here: run again with QV_ORX_ROLE_PIDS set, this same case opens a game with a
// stubborn editor and waits to be killed; the first run kills that process and checks that the editor's tree
// goes with it.
TEST_F(OrxFixture, TheEditorsTreeEndsWhenQuorvelIsKilled) {
    if (char const* out = std::getenv("QV_ORX_ROLE_PIDS")) {
        editor_tool(stubborn_tool(out));
        ASSERT_TRUE(call("open_recent", {{"dir", game("stubborn").string()}}).ok());
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return;
    }
    auto const pids_file = tmp.path() / "pids";
    platform::CommandLine quorvel;
    quorvel.program = fs::read_symlink("/proc/self/exe");
    quorvel.args = {"--gtest_filter=OrxFixture.TheEditorsTreeEndsWhenQuorvelIsKilled"};
    quorvel.set_env("QV_ORX_ROLE_PIDS", pids_file.string());
    quorvel.out = platform::Stdio::null;
    quorvel.err = platform::Stdio::null;
    auto running = platform::spawn_process(quorvel);
    ASSERT_TRUE(running) << running.error().message();
    ASSERT_TRUE(eventually([&] { return fs::exists(pids_file); }) ||
                eventually([&] { return fs::exists(pids_file); }))
        << "the test binary never opened its editor";
    auto const pids = read_pids(pids_file);
    ASSERT_EQ(pids.size(), 2u);
    ::kill(-running->child.pid(), SIGKILL); // the test process and the guard it runs under
    running->child.wait();
    EXPECT_TRUE(all_gone_within(pids, TREE_GONE));
}

// A command body may outlive the exit's grace for the blocking pool: it keeps the application alive until it
// ends, and what it meets then is the application shut down, never freed memory (the sanitizer build shows
// the difference). The harness goes first, as the program's own end would; the App itself goes with the body.
class ExitWithABodyRunning : public OrxFixture {
  protected:
    // Ends the application, waits until it is shut down, lets the body go on, and waits for the App to go.
    void exit_then(std::function<void()> const& go_on) {
        std::weak_ptr<shell::App> const gone = app().weak_from_this();
        app().exit(0);
        ASSERT_TRUE(harness->wait_for_exit());
        harness.reset();
        EXPECT_FALSE(gone.expired()) << "nothing held the application";
        go_on();
        EXPECT_TRUE(eventually([&] { return gone.expired(); }));
    }
};

TEST_F(ExitWithABodyRunning, AnEditorThatAnnouncesItselfAfterTheExitIsStopped) {
    auto const pid_file = tmp.path() / "pid", go = tmp.path() / "go";
    auto const pids = pid_file.string(), go_file = go.string();
    std::string tool = "if [ \"$1\" = open ]; then\n";
    tool += "  echo $$ > '" + pids + ".tmp' && mv '" + pids + ".tmp' '" + pids + "'\n";
    tool += "  while [ ! -e '" + go_file + "' ]; do sleep 0.05; done\n";
    tool += "  echo 'ORX: Late at http://127.0.0.1:4100/' >&2\n  exec sleep 1000\nfi\nexit 3\n";
    editor_tool(tool);
    auto answer = harness->invoke("orx-launcher", "plugin:orx|open_recent", {{"dir", game("late").string()}});
    ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }));
    pid_t const pid = read_pids(pid_file).at(0);
    exit_then([&] { quorvel::testing::write_test_file(go, ""); });
    EXPECT_EQ(shell::HeadlessHarness::await(std::move(answer)).error, "(the answer was dropped)");
    EXPECT_TRUE(all_gone_within({pid}, TREE_GONE));
}

TEST_F(ExitWithABodyRunning, ADialogAnsweredAfterTheExitStartsNothing) {
    auto const started = tmp.path() / "started";
    editor_tool("touch '" + started.string() +
                "'\necho 'ORX: G at http://127.0.0.1:4100/' >&2\nexec sleep 1000\n");
    dialogs->hold();
    dialogs->script_choice(std::optional<fs::path>(game("picked")));
    auto answer = harness->invoke("orx-launcher", "plugin:orx|open_game", Json::object());
    ASSERT_TRUE(eventually([&] { return dialogs->waiting(); }));
    exit_then([&] { dialogs->let_go(); });
    EXPECT_EQ(shell::HeadlessHarness::await(std::move(answer)).error, "(the answer was dropped)");
    EXPECT_FALSE(fs::exists(started));
}

// Folders whose version files are traps: none of them holds "recent", and each shows no version.
class RecentTraps : public OrxFixture {
  protected:
    RecentTraps() {
        workers = 2;
        blocking = 2;
    }
};

TEST_F(RecentTraps, VersionFilesAreReadOnlyWhenTheyAreSmallRegularFiles) {
    struct Case {
        std::string name;
        std::function<void(fs::path const&)> make;
        Json version;
    };
    Case const cases[] = {
        {"fifo", [](fs::path const& d) { ASSERT_EQ(::mkfifo((d / "package.json").c_str(), 0644), 0); },
         nullptr},
        {"zero", [](fs::path const& d) { fs::create_symlink("/dev/zero", d / "zelmar.manifest.json"); },
         nullptr},
        {"huge",
         [](fs::path const& d) {
             quorvel::testing::write_test_file(d / "package.json",
                                               R"({"version":"1"})" + std::string(VERSION_FILE_LIMIT, ' '));
         },
         nullptr},
        {"fine-beside-fifo",
         [](fs::path const& d) {
             ASSERT_EQ(::mkfifo((d / "zelmar.manifest.json").c_str(), 0644), 0);
             quorvel::testing::write_test_file(d / "package.json", R"({"version":"2.0"})");
         },
         "2.0"},
    };
    std::vector<Recent> list;
    for (auto const& c : cases) {
        auto const dir = game(c.name);
        c.make(dir);
        list.push_back({dir.string(), c.name, std::nullopt});
    }
    save_recent(app(), list);

    // Eight calls at once, on a run time of two workers: worker work still goes on meanwhile.
    std::vector<std::future<shell::Outcome>> calls;
    for (int i = 0; i < 8; ++i)
        calls.push_back(harness->invoke("orx-launcher", "plugin:orx|recent", Json::object()));
    std::promise<void> ran;
    auto const posted = std::chrono::steady_clock::now();
    app().runtime().post([&] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - posted, std::chrono::milliseconds(200));

    for (auto& call : calls) {
        auto const outcome = shell::HeadlessHarness::await(std::move(call));
        ASSERT_TRUE(outcome.ok()) << outcome.error;
        ASSERT_EQ(outcome.value->size(), std::size(cases));
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(cases[i].name);
            EXPECT_EQ((*outcome.value)[i]["version"], cases[i].version);
        }
    }
}

} // namespace
} // namespace quorvel::orx::test
