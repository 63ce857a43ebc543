/*
 * Runs the ORX plug-in inside a headless application and checks the command table and argument
 * errors, the recent list on disk, and opening games with scripted editor tools and dialogs. It
 * also covers start failures, the editor's environment, new games, navigation rules for game
 * windows, downloads, and editors stopping on close and on exit. Each test writes the tool's
 * behaviour as a shell script. It then checks the answer the page sees, along with `State`, the
 * fake services and the processes left behind.
 */
#include "base/files_write_log.hpp"
#include "plugins/orx/open_game.hpp"
#include "plugins/orx/orx_fixture.hpp"
#include "plugins/orx/recent.hpp"
#include "testing/process_state.hpp"

#include <gmock/gmock.h>

#include <signal.h>

namespace quorvel::orx::test {
namespace {

using ::testing::ElementsAre;

// Compares the whole error text, so any change to a message's wording shows up here.
void expect_rejected(shell::Outcome const& outcome, std::string const& text) {
    EXPECT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error, text);
}

void expect_null(shell::Outcome const& outcome) {
    ASSERT_TRUE(outcome.ok()) << outcome.error;
    EXPECT_EQ(*outcome.value, Json(nullptr));
}

// Signal 0 only checks that the process exists. A zombie still exists, so false also shows that
// the child was reaped.
bool alive(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

// A command waiting on a dialog must not hang when the main loop has ended and drops the dialog unshown.
TEST(GtkDialogs, ADialogTheMainLoopNeverShowsCountsAsCancelled) {
    // The poster discards each task without running it, as an ended main loop would. `pick_folder`
    // then succeeds with no folder, and `ask` answers no.
    platform::GtkDialogs dialogs([](std::function<void()> task) { task = nullptr; });
    auto const folder = dialogs.pick_folder("orx-launcher", "Open a game folder");
    ASSERT_TRUE(folder);
    EXPECT_FALSE(*folder);
    EXPECT_FALSE(dialogs.ask("orx-launcher", {"t", "m", "yes", "no"}));
}

TEST_F(OrxFixture, TakesOnlyItsTenCommandsAndChecksTheirArguments) {
    // Wrong case, a trailing space, a bare prefix of "open_game" and a hyphen for an underscore
    // all miss.
    for (char const* name : {"Recent", "recent ", "open", "job-progress"}) {
        SCOPED_TRACE(name);
        expect_rejected(call(name), std::string("Command plugin:orx|") + name + " not found");
    }
    expect_rejected(call("forget"), "invalid args `dir` for command `plugin:orx|forget`: command "
                                    "plugin:orx|forget missing required key dir");
    expect_rejected(
        call("job_progress", {{"running", true}, {"fraction", "half"}, {"failed", false}}),
        "invalid args `fraction` for command `plugin:orx|job_progress`: invalid type: string \"half\", "
        "expected a number");
}

TEST_F(OrxFixture, RecentListIsSyncedUnderATemporaryNameAndRenamedIntoPlace) {
    for (auto const& name : {"A", "B"}) {
        // Each round checks that the write went through a temporary file renamed into place. The
        // second round replaces the file that the first one made.
        quorvel::test::FileWriteLog log;
        save_recent(app(), {Recent{"/g/" + std::string(name), name, std::nullopt}});
        EXPECT_EQ(log.check_atomic_write(tmp.path() / "data" / "recent.json"), "");
    }
}

TEST_F(OrxFixture, RecentListIsReadAfreshAndForgetWritesItBack) {
    auto const file = tmp.path() / "data" / "recent.json";
    // With no file the list is empty, and forgetting an unknown folder still writes the empty
    // list.
    auto answer = call("recent");
    ASSERT_TRUE(answer.ok()) << answer.error;
    EXPECT_EQ(*answer.value, Json::array());
    expect_null(call("forget", {{"dir", "/nowhere"}}));
    EXPECT_EQ(read(file), "[]");

    auto const a = game("a"), b = game("b");
    quorvel::testing::write_test_file(a / "zelmar.manifest.json", R"({"version": 3})");
    quorvel::testing::write_test_file(a / "package.json", R"({"version": "1.2.0"})");
    // The expected answer drops unknown keys such as "extra" and leaves out a null "opened".
    // "version" comes from package.json's string, not from the manifest's number. A folder without
    // package.json, or one that is gone, gets null.
    quorvel::testing::write_test_file(
        file, R"([{"dir":")" + a.string() + R"(","name":"A","opened":5,"extra":1},{"dir":")" + b.string() +
                  R"(","name":"B"},{"dir":"/Gone","name":"G","opened":null}])");
    answer = call("recent");
    ASSERT_TRUE(answer.ok()) << answer.error;
    EXPECT_EQ(dump_json(*answer.value),
              R"([{"dir":")" + a.string() + R"(","name":"A","opened":5,"version":"1.2.0"},{"dir":")" +
                  b.string() + R"(","name":"B","version":null},{"dir":"/Gone","name":"G","version":null}])");

    // Letter case counts: "/gone" is another folder.
    expect_null(call("forget", {{"dir", "/gone"}}));
    expect_null(call("forget", {{"dir", b.string()}}));
    // The saved file is indented by two spaces and has no "version", which is worked out on each
    // read.
    EXPECT_EQ(read(file), "[\n  {\n    \"dir\": \"" + a.string() +
                              "\",\n    \"name\": \"A\",\n    \"opened\": 5\n  },\n  {\n    \"dir\": "
                              "\"/Gone\",\n    \"name\": \"G\"\n  }\n]");

    // An unparsable file, an entry without a name, a negative time, and trailing text each make
    // the whole list read as empty, and the command still succeeds.
    for (char const* damaged :
         {"{", R"([{"dir":"/x"}])", R"([{"dir":"/x","name":"X","opened":-1}])", "[] x"}) {
        SCOPED_TRACE(damaged);
        quorvel::testing::write_test_file(file, damaged);
        answer = call("recent");
        ASSERT_TRUE(answer.ok());
        EXPECT_EQ(*answer.value, Json::array());
    }
}

TEST_F(OrxFixture, RecordingAnOpeningPutsItFirstOnceAndKeepsTwelve) {
    // Thirteen openings are one over the limit, so the oldest, /g/0, falls off.
    for (int i = 0; i < 13; ++i)
        record_recent_open(app(), "/g/" + std::to_string(i), "G" + std::to_string(i));
    // Opening /g/5 again moves it to the front under its new name. The order becomes 5, then 12
    // down to 6, then 4 down to 1: twelve in all.
    record_recent_open(app(), "/g/5", "Again");
    auto const list = load_recent(app());
    ASSERT_EQ(list.size(), RECENT_LIMIT);
    EXPECT_EQ(list[0].dir, "/g/5");
    EXPECT_EQ(list[0].name, "Again");
    EXPECT_GT(*list[0].opened, 0u);
    EXPECT_EQ(list[1].dir, "/g/12");
    EXPECT_EQ(list.back().dir, "/g/1"); // 0 fell off, and 5 appears once
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](Recent const& r) { return r.dir == "/g/5"; }), 1);
}

TEST_F(OrxFixture, OpeningAGameStartsItsEditorShowsItsWindowAndClosingItStopsTheEditor) {
    editor_tool(ANNOUNCING_TOOL);
    auto const dir = game("space").string();
    dialogs->script_choice(std::optional<fs::path>(dir));
    expect_null(call("open_game"));
    // The fake records each dialog's kind and title, and separately the window it belongs to.
    EXPECT_THAT(dialogs->asked(), ElementsAre("folder Open a game folder"));
    EXPECT_THAT(dialogs->windows(), ElementsAre("orx-launcher"));

    std::string const label = game_window_label(dir);
    auto const window = app().window(label);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->title(), "Space Game · ORX");
    EXPECT_EQ(window->url(), "http://127.0.0.1:4100/");
    EXPECT_EQ(window->options().width, 1440);
    EXPECT_EQ(window->options().min_height, 600);
    pid_t const pid = state()->editors.with_lock([&](auto& e) { return e.at(label).child.pid(); });
    // `games` holds the folder's canonical path under the window label.
    EXPECT_EQ(state()->games.snapshot().at(label), fs::canonical(dir));
    auto const recent = load_recent(app());
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0].dir, dir);
    EXPECT_EQ(recent[0].name, "Space Game");

    // Opening it again, minimised, only brings the window forward.
    ASSERT_TRUE(window->minimize());
    // This tool would leave a file if it ran, so the file's absence shows that no second editor
    // started.
    editor_tool("echo started again >> '" + (tmp.path() / "second").string() + "'\n");
    expect_null(call("open_recent", {{"dir", dir}}));
    EXPECT_FALSE(window->is_minimized());
    EXPECT_TRUE(window->is_focused());
    EXPECT_FALSE(fs::exists(tmp.path() / "second"));

    harness->close(label);
    EXPECT_TRUE(eventually([&] { return !alive(pid); }));
    EXPECT_TRUE(state()->games.snapshot().empty());
    EXPECT_TRUE(state()->editors.with_lock([](auto& e) { return e.empty(); }));
}

TEST_F(OrxFixture, AnUntrustedFolderIsOpenedOnlyAfterTheUserTrustsIt) {
    auto const marker = tmp.path() / "trusted";
    // The tool fails "open" until a "trust" run has made the marker, so a window appears only if
    // "trust" ran first.
    editor_tool("if [ \"$1\" = trust ]; then touch '" + marker.string() +
                "'; exit 0; fi\n"
                "[ -e '" +
                marker.string() +
                "' ] || { echo \"$2 is not trusted yet\" >&2; exit 1; }\n"
                "echo 'ORX: T at http://localhost:4200/' >&2\nexec sleep 1000\n");
    auto const dir = game("t").string();
    // Declining runs nothing: there is no trust run, no window and no recent entry, yet the answer
    // is null, not an error.
    dialogs->script_answer(false);
    expect_null(call("open_recent", {{"dir", dir}}));
    EXPECT_FALSE(app().window(game_window_label(dir)));
    EXPECT_TRUE(load_recent(app()).empty());
    EXPECT_FALSE(fs::exists(marker));

    dialogs->script_answer(true);
    expect_null(call("open_recent", {{"dir", dir}}));
    EXPECT_TRUE(app().window(game_window_label(dir)));
    std::string const question =
        "ask Trust this game folder?|Opening this game runs its orx.addon.ts and game code on this "
        "computer, the same as running its dev server.\n\n" +
        dir + "|Trust and open|Cancel";
    // The same question is asked on both attempts, in the fake's "ask title|message|yes|no" form,
    // with the folder after a blank line.
    EXPECT_THAT(dialogs->asked(), ElementsAre(question, question));
}

TEST_F(OrxFixture, AnEditorRunningElsewhereIsShownUnderItsRecentName) {
    // The tool exits after reporting an editor already serving the game. The window opens on that
    // URL, and no process is kept in `editors`.
    editor_tool("echo 'editor already running for this game at  http://localhost:4300/ ' >&2\n");
    auto const dir = game("elsewhere").string();
    record_recent_open(app(), dir, "Remembered");
    expect_null(call("open_recent", {{"dir", dir}}));
    auto const window = app().window(game_window_label(dir));
    ASSERT_TRUE(window);
    EXPECT_EQ(window->title(), "Remembered · ORX");
    EXPECT_EQ(window->url(), "http://localhost:4300/");
    EXPECT_TRUE(state()->editors.with_lock([](auto& e) { return e.empty(); }));

    // Without a recent entry the folder's last part names it.
    auto const other = game("Other Game").string() + "/";
    expect_null(call("open_recent", {{"dir", other}}));
    EXPECT_EQ(app().window(game_window_label(other))->title(), "Other Game · ORX");
}

TEST_F(OrxFixture, EditorStartFailuresReachThePage) {
    auto const dir = game("f").string();
    // The checks come in order. The runtime folder is missing first, since no tool is written yet.
    // Then Bun is missing, and then the tool's own output is reported.
    expect_rejected(call("open_recent", {{"dir", dir}}),
                    "The ORX runtime is missing from " + (component / "runtime").string() + ".");
    editor_tool("echo one >&2\nprintf 'two\\r\\n' >&2\nexit 1\n");
    fs::remove(component / "bin" / "bun");
    expect_rejected(call("open_recent", {{"dir", dir}}),
                    "ORX's Bun is missing at " + (component / "bin" / "bun").string() + ".");
    write_script(component / "bin" / "bun", "exec /bin/sh \"$@\"\n");
    // Stderr lines are joined by newlines, with the "\r" of "two\r\n" removed.
    expect_rejected(call("open_recent", {{"dir", dir}}), "one\ntwo");
    // An editor that says nothing is told by how it ended.
    editor_tool("exit 3\n");
    expect_rejected(call("open_recent", {{"dir", dir}}), "ORX ended before it started (exit code 3).");
    // A blank line counts as saying nothing, so the exit code is reported.
    editor_tool("echo >&2\nexit 0\n");
    expect_rejected(call("open_recent", {{"dir", dir}}), "ORX ended before it started (exit code 0).");
    editor_tool("echo 'ORX: Bad at not a url' >&2\nexec sleep 1000\n");
    auto const bad = call("open_recent", {{"dir", dir}});
    EXPECT_THAT(bad.error, ::testing::StartsWith("Bad editor URL not a url: "));
    // A folder that doesn't exist fails before anything starts. After all these failures, no game
    // window remains.
    expect_rejected(call("open_recent", {{"dir", "/no/such/game"}}), "/no/such/game no longer exists.");
    EXPECT_FALSE(app().window(game_window_label(dir)));
}

TEST_F(OrxFixture, AFailedStartTellsOnlyTheEditorsFirstLines) {
    editor_tool("i=0; while [ $i -lt 300 ]; do echo \"line $i\" >&2; i=$((i + 1)); done; exit 1\n");
    std::string first;
    for (std::size_t i = 0; i < KEPT_LINES; ++i)
        first += (i ? "\nline " : "line ") + std::to_string(i);
    // 300 stderr lines are written, and the error keeps only the first KEPT_LINES of them.
    expect_rejected(call("open_recent", {{"dir", game("chatty").string()}}), first);
}

TEST_F(OrxFixture, AnEditorThatMissesItsDeadlineIsStopped) {
    // The one-second deadline passes while the tool prints a non-announcement line and keeps
    // running. The error names the deadline and quotes the line, and the process named in the pid
    // file must end.
    state()->start_timeout = std::chrono::seconds(1);
    auto const pid_file = tmp.path() / "pid";
    editor_tool("echo $$ > '" + pid_file.string() +
                "'\necho 'ORX: no announcement here' >&2\nexec sleep 1000\n");
    expect_rejected(call("open_recent", {{"dir", game("slow").string()}}),
                    "ORX did not start within 1s.\nORX: no announcement here");
    pid_t const pid = std::stoi(read(pid_file));
    EXPECT_TRUE(eventually([&] { return !alive(pid); }));
}

TEST_F(OrxFixture, TheEditorGetsItsEnvironmentAndWorkingFolder) {
    auto const out = tmp.path() / "env", limits = tmp.path() / "limits";
    auto const start_limit = quorvel::testing::recorded_start_limit();
    // The tool records its working folder, PATH, NO_COLOR, ORX_QUORVEL_BIN or "unset", and "$0
    // $*", meaning the script path followed by its arguments.
    editor_tool("{ pwd; echo \"$PATH|$NO_COLOR|${ORX_QUORVEL_BIN-unset}|$0 $*\"; } > '" + out.string() +
                "'\ngrep 'Max open files' /proc/$$/limits > '" + limits.string() +
                "'\necho 'ORX: E at http://localhost:1/' >&2\nexec sleep 1000\n");
    auto const dir = game("env").string();
    expect_null(call("open_recent", {{"dir", dir}}));
    // The descriptor limit Quorvel started with, not the one it raised its own to.
    if (start_limit) {
        EXPECT_EQ(quorvel::testing::soft_descriptor_limit(read(limits)), std::to_string(*start_limit));
    }
    std::string const runtime = (component / "runtime").string();
    std::string const args = runtime + "/editor-core/src/cli.ts open " + dir + " --no-open --attached";
    // The working folder is the runtime folder and PATH is `State::path`. NO_COLOR is 1, and
    // ORX_QUORVEL_BIN stays unset while the component has no bin/quorvel.
    EXPECT_EQ(read(out), runtime + "\n" + state()->path + "|1|unset|" + args + "\n");

    // Once bin/quorvel exists, its path is passed. Closing the window stops the first editor, so
    // the reopen starts a new one.
    write_script(component / "bin" / "quorvel", "exit 0\n");
    harness->close(game_window_label(dir));
    expect_null(call("open_recent", {{"dir", dir}}));
    EXPECT_EQ(read(out), runtime + "\n" + state()->path + "|1|" + (component / "bin" / "quorvel").string() +
                             "|" + args + "\n");
}

TEST_F(OrxFixture, NewGameRunsTheStarterTrustsTheFolderAndOpensIt) {
    auto const log = tmp.path() / "log";
    editor_tool("echo \"$1\" >> '" + log.string() +
                "'\n[ \"$1\" = trust ] && exit 0\n"
                "echo 'ORX: New at http://localhost:7/' >&2\nexec sleep 1000\n");
    auto const starter = component / "runtime/sdk/create/index.mjs";
    auto const dir = (tmp.path() / "games" / "fresh").string();

    dialogs->script_choice(std::optional<fs::path>(dir));
    // No starter script exists yet, so new games are refused with a message to update.
    expect_rejected(call("new_game"), "This ORX build can't make new games. Update ORX.");
    struct Case {
        char const* starter;
        char const* error;
    };
    // A starter that fails silently gets the generic message, and "  it broke \n" on stderr is
    // trimmed to "it broke".
    Case const cases[] = {{"exit 2\n", "The game starter failed."},
                          {"printf '  it broke \\n' >&2\nexit 1\n", "it broke"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.starter);
        write_script(starter, c.starter);
        dialogs->script_choice(std::optional<fs::path>(dir));
        expect_rejected(call("new_game"), c.error);
    }
    // None of the failed starts reached the editor tool, since its log was never written.
    EXPECT_FALSE(fs::exists(log));

    // The starter gets the chosen folder as $1 and NO_COLOR=1. The tool is then run with "trust"
    // and afterwards "open", as the log shows.
    write_script(starter, "mkdir \"$1\" && echo \"$NO_COLOR\" > \"$1/made\"\n");
    dialogs->script_choice(std::optional<fs::path>(dir));
    expect_null(call("new_game"));
    EXPECT_EQ(read(fs::path(dir) / "made"), "1\n");
    EXPECT_EQ(read(log), "trust\nopen\n");
    EXPECT_TRUE(app().window(game_window_label(dir)));

    expect_null(call("new_game")); // the dialog cancelled: nothing happens
}

TEST_F(OrxFixture, GameWindowsStayOnTheEditorsLocalServer) {
    editor_tool(ANNOUNCING_TOOL);
    auto const dir = game("nav").string();
    expect_null(call("open_recent", {{"dir", dir}}));
    std::string const label = game_window_label(dir);
    struct Case {
        char const* url;
        bool allowed;
    };
    Case const cases[] = {{"http://localhost:9999/page", true},
                          {"http://127.0.0.1/x", true},
                          {"about:blank", true},
                          {"https://example.com/docs", false},
                          {"http://[::1]:4100/", false},
                          {"file:///etc/passwd", false},
                          {"mailto:a@b.c", false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(harness->navigate(label, c.url), c.allowed);
    }
    // Requests for a new window are denied for web and file links alike.
    EXPECT_EQ(harness->request_new_window(label, "https://example.com/new"), shell::NewWindowDecision::deny);
    EXPECT_EQ(harness->request_new_window(label, "file:///tmp/x"), shell::NewWindowDecision::deny);
    // What the page did by itself opened nothing; the user's own click opens the browser once, and neither
    // the same click again nor another one within the second opens more.
    EXPECT_FALSE(harness->navigate(label, "https://example.com/clicked", {true, 1}));
    EXPECT_FALSE(harness->navigate(label, "https://example.com/same-click", {true, 1}));
    EXPECT_EQ(harness->request_new_window(label, "https://example.com/soon-after", {true, 2}),
              shell::NewWindowDecision::deny);
    EXPECT_TRUE(eventually([&] { return !opener->opened().empty(); }));
    // Exactly one link reached the opener: the first click's.
    EXPECT_EQ(opener->opened(), std::vector<std::string>{"url https://example.com/clicked"});
}

TEST_F(OrxFixture, GameWindowDownloadsGoToTheDownloadsFolderUnderFreeNames) {
    auto const downloads = tmp.path() / "dl";
    quorvel::testing::write_test_file(downloads / "report.pdf", "");
    quorvel::testing::write_test_file(downloads / "report (1).pdf", "");
    shell::DownloadEvent first{shell::DownloadEvent::Kind::requested, "http://localhost:1/r",
                               "/tmp/x/report.pdf", false};
    ASSERT_TRUE(orx_download_handler(app(), downloads, first));
    // The two files already present push the first request to "report (2).pdf".
    EXPECT_EQ(first.destination, downloads / "report (2).pdf");
    shell::DownloadEvent second{shell::DownloadEvent::Kind::requested, "http://localhost:1/r", "", false};
    orx_download_handler(app(), downloads, second);
    // An empty proposal takes the URL's last segment, "r". Because the URL is the same, this entry
    // replaces the first one's.
    EXPECT_EQ(second.destination, downloads / "r");

    // The same URL twice: the first to finish reveals the second's file; the other reveals nothing.
    shell::DownloadEvent done{shell::DownloadEvent::Kind::finished, "http://localhost:1/r", first.destination,
                              true};
    // The first finish removes the URL's entry and reveals downloads/r. The second finds no entry.
    orx_download_handler(app(), downloads, done);
    orx_download_handler(app(), downloads, done);
    // "/f/" ends in a slash, so the name falls back to "download". Its failed finish removes the
    // entry without revealing anything.
    shell::DownloadEvent failed{shell::DownloadEvent::Kind::requested, "http://localhost:1/f/", "", false};
    orx_download_handler(app(), downloads, failed);
    failed.kind = shell::DownloadEvent::Kind::finished;
    orx_download_handler(app(), downloads, failed);
    EXPECT_TRUE(eventually([&] { return !opener->opened().empty(); }));
    // The pause gives a stray second reveal time to arrive before the exact list is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_THAT(opener->opened(), ElementsAre("show " + (downloads / "r").string()));
    EXPECT_TRUE(state()->downloads.snapshot().empty());
}

TEST_F(OrxFixture, ExitStopsEveryEditorBeforeTheLoopEnds) {
    editor_tool(ANNOUNCING_TOOL);
    // Two folders give two labels and two editor processes, both of which must be gone once the
    // exit returns.
    expect_null(call("open_recent", {{"dir", game("one").string()}}));
    expect_null(call("open_recent", {{"dir", game("two").string()}}));
    std::vector<pid_t> pids;
    state()->editors.with_lock([&](auto& e) {
        for (auto const& [label, editor] : e)
            pids.push_back(editor.child.pid());
    });
    ASSERT_EQ(pids.size(), 2u);
    app().exit(0);
    ASSERT_TRUE(harness->wait_for_exit());
    // Reaped inline on the main thread before the loop ended.
    for (pid_t pid : pids)
        EXPECT_FALSE(alive(pid));
    EXPECT_TRUE(state()->editors.with_lock([](auto& e) { return e.empty(); }));
}

} // namespace
} // namespace quorvel::orx::test
