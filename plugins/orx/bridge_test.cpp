/*
 * Tests the bridge commands on the ORX fixture. BridgeTest opens a headless window labelled
 * "game-1" and records its game folder in the State. It then sends commands as that window, and
 * fakes record the taskbar states, notifications and opened items. The percentage rule is tested
 * directly. The secret tests put a shell script in place of the product's program and compare what
 * it logged, or wrote to its standard error, with the result.
 */
#include "plugins/orx/bridge.hpp"
#include "plugins/orx/orx_fixture.hpp"

#include <gmock/gmock.h>

namespace quorvel::orx::test {
namespace {

using ::testing::ElementsAre;

class BridgeTest : public OrxFixture {
  protected:
    void SetUp() override {
        OrxFixture::SetUp();
        // Canonical, so that reveal_output's component comparison and the opener's recorded paths
        // match paths built from folder.
        folder = fs::canonical(game("bridge"));
        shell::WindowOptions options;
        options.label = "game-1";
        options.url = "http://localhost:4100/";
        // Stripping the suffix leaves "Space", the game name the notification bodies expect.
        options.title = "Space · ORX";
        window = harness->open_window(options).value();
        // This entry is what lets window_game_dir find the folder; without it every page command
        // fails with "This window shows no game".
        state()->games.with_lock([&](auto& games) { games["game-1"] = folder; });
    }

    // Sent as game-1. A plain call comes from a window with no game, as the reveal test's last
    // error shows.
    shell::Outcome page(std::string const& command, Json args) {
        return call(command, std::move(args), "game-1");
    }

    fs::path folder;
    std::shared_ptr<shell::Window> window;
};

TEST(JobProgress, FractionsBecomeWholePercentages) {
    struct Case {
        double fraction;
        unsigned percent;
    };
    // Halves round away from zero: 0.125 gives 13 and 0.005 gives 1. Out-of-range fractions clamp.
    constexpr Case CASES[] = {{0.5, 50},  {0.125, 13}, {-0.2, 0}, {1.7, 100},
                              {0.004, 0}, {0.005, 1},  {1.0, 100}};
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.fraction);
        EXPECT_EQ(progress_percent(c.fraction), c.percent);
    }
}

TEST_F(BridgeTest, JobProgressSetsTheCallingWindowsTaskbarState) {
    using shell::ProgressState;
    // The last call stops without failing, so its 0.5 is ignored and the bar clears to none and 0.
    Json const calls[] = {
        {{"running", true}, {"fraction", 0.125}, {"failed", false}},
        {{"running", true}, {"fraction", nullptr}, {"failed", false}},
        {{"running", false}, {"failed", true}},
        {{"running", false}, {"fraction", 0.5}, {"failed", false}},
    };
    for (auto const& args : calls) {
        auto const outcome = page("job_progress", args);
        EXPECT_TRUE(outcome.ok()) << outcome.error;
    }
    EXPECT_THAT(harness->taskbar("game-1"),
                ElementsAre(shell::TaskbarProgress{ProgressState::normal, 13},
                            shell::TaskbarProgress{ProgressState::indeterminate, 0},
                            shell::TaskbarProgress{ProgressState::error, 100},
                            shell::TaskbarProgress{ProgressState::none, 0}));
    // Only the calling window's taskbar button changes.
    EXPECT_TRUE(harness->taskbar("orx-launcher").empty());
}

TEST_F(BridgeTest, JobFinishedNotifiesUnlessTheWindowHasTheFocus) {
    // Each "é" is two bytes. The cut at 200 characters keeps the first "é" whole and drops the
    // rest.
    std::string const long_message = std::string(199, 'a') + "éé" + std::string(49, 'b');
    EXPECT_TRUE(page("job_finished", {{"label", "Build"}, {"ok", true}, {"message", long_message}}).ok());
    EXPECT_TRUE(page("job_finished", {{"label", "Export"}, {"ok", false}, {"message", "disk full"}}).ok());
    // A title made only of suffixes leaves no game name, so the body is the bare message.
    ASSERT_TRUE(window->set_title(" · ORX · ORX"));
    EXPECT_TRUE(
        page("job_finished", {{"label", "Bake"}, {"ok", true}, {"message", std::string(200, 'x')}}).ok());
    ASSERT_TRUE(window->set_title("Plain title"));
    EXPECT_TRUE(page("job_finished", {{"label", "Lint"}, {"ok", true}, {"message", "m"}}).ok());
    // Once the window is focused, "Quiet" shows nothing, which is why only four notifications
    // appear below.
    ASSERT_TRUE(window->focus());
    EXPECT_TRUE(page("job_finished", {{"label", "Quiet"}, {"ok", true}, {"message", "m"}}).ok());
    using Shown = platform::FakeNotifications::Shown;
    EXPECT_THAT(notifications->shown(),
                ElementsAre(Shown{"Build finished", "Space: " + std::string(199, 'a') + "é"},
                            Shown{"Export failed", "Space: disk full"},
                            Shown{"Bake finished", std::string(200, 'x')},
                            Shown{"Lint finished", "Plain title: m"}));

    notifications->set_failing(true);
    // Minimized, the window lacks the focus, so the failing service is reached and its error
    // becomes the answer.
    ASSERT_TRUE(window->minimize());
    EXPECT_EQ(page("job_finished", {{"label", "L"}, {"ok", true}, {"message", "m"}}).error,
              "The notification wasn't shown: no notification service is running");
}

TEST_F(BridgeTest, RevealOutputShowsOnlyWhatLiesInsideTheGameFolder) {
    quorvel::testing::write_test_file(folder / "dist" / "game.zip", "z");
    // Sits beside the game folder, not in it, as the target of the "../secret.txt" escape.
    quorvel::testing::write_test_file(folder.parent_path() / "secret.txt", "s");
    EXPECT_TRUE(page("reveal_output", {{"path", "dist/game.zip"}}).ok());
    // An absolute path is accepted when it lies inside the folder.
    EXPECT_TRUE(page("reveal_output", {{"path", (folder / "dist").string()}}).ok());
    EXPECT_TRUE(page("reveal_output", {{"path", "."}}).ok());
    EXPECT_EQ(page("reveal_output", {{"path", "../secret.txt"}}).error,
              "Only files inside the game's folder can be shown");
    EXPECT_EQ(page("reveal_output", {{"path", "/etc"}}).error,
              "Only files inside the game's folder can be shown");
    EXPECT_EQ(page("reveal_output", {{"path", "dist/none.zip"}}).error, "dist/none.zip doesn't exist");
    EXPECT_EQ(call("reveal_output", {{"path", "x"}}).error, "This window shows no game");
    // Three calls pass the check: the zip, the absolute "dist" and "." (the folder itself).
    EXPECT_TRUE(eventually([&] { return opener->opened().size() == 3; }));
    EXPECT_THAT(opener->opened(),
                ElementsAre("show " + (folder / "dist" / "game.zip").string(),
                            "show " + (folder / "dist").string(), "show " + folder.string()));
}

TEST_F(BridgeTest, SecretsGoToTheProductProgramsInputOnly) {
    auto const log = tmp.path() / "secret-log";
    // The script appends its arguments, its whole standard input and a "|" to the log. When the
    // fail file exists, it copies that file to standard error and exits with 1.
    write_script(component / "bin" / "quorvel", "{ echo \"$*\"; cat; echo '|'; } >> '" + log.string() +
                                                    "'\n[ -e '" + (tmp.path() / "fail").string() +
                                                    "' ] && { cat '" + (tmp.path() / "fail").string() +
                                                    "' >&2; exit 1; }\nexit 0\n");
    EXPECT_TRUE(call("secret_set", {{"name", "generation-token"}, {"value", "s3cr3t\nvalue"}}).ok());
    EXPECT_TRUE(call("secret_delete", {{"name", "generation-token"}}).ok());
    // The value, newline included, appears only as input. The delete has empty input, so "|"
    // follows its argument line at once.
    EXPECT_EQ(read(log), "secret set generation-token\ns3cr3t\nvalue|\nsecret delete generation-token\n|\n");

    EXPECT_EQ(call("secret_set", {{"name", "other"}, {"value", "v"}}).error, "Unknown secret other");
    struct Case {
        char const* err;
        char const* message;
    };
    Case const cases[] = {
        {"", ""}, {"  error: error: no keyring\n", "no keyring"}, {"plain failure", "plain failure"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.err);
        quorvel::testing::write_test_file(tmp.path() / "fail", c.err);
        EXPECT_EQ(call("secret_delete", {{"name", "generation-token"}}).error, c.message);
    }
    // Without the program, the run fails to start, and the error is the prefix plus the system's
    // message.
    fs::remove(component / "bin" / "quorvel");
    EXPECT_EQ(call("secret_delete", {{"name", "generation-token"}}).error,
              "Couldn't run quorvel: No such file or directory");
}

// However much the program writes to its standard error, the message keeps only its first 64 KiB.
TEST_F(BridgeTest, AFloodOfSecretErrorsGivesACutMessage) {
    write_script(
        component / "bin" / "quorvel",
        "cat > /dev/null\n{ printf 'error: '; head -c 200000000 /dev/zero | tr '\\0' x; } >&2\nexit 1\n");
    // The kept 64 KiB end with "…" in place of the rest; the leading "error: " then goes.
    EXPECT_EQ(call("secret_delete", {{"name", "generation-token"}}).error,
              std::string(65536 - 3 - 7, 'x') + "\u2026");
}

} // namespace
} // namespace quorvel::orx::test
