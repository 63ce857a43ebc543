/*
 * Tests for opening the installed editor, run on the `ComponentsTest` fixture. Each test writes a
 * component record, and sometimes a shell script as the component's program, into the fixture's
 * temporary data folder. It then calls `orx_open` straight on the test thread and checks the
 * answer, the headless app's windows, or files the started script writes. A started program runs
 * on its own, so its results are read by polling those files, not by waiting on it.
 */
#include "apps/desktop/components/editor_launcher.hpp"

#include "apps/desktop/components/components_fixture.hpp"
#include "base/json.hpp"
#include "shell/window.hpp"
#include "testing/process_state.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <thread>

namespace quorvel::components {
namespace {

namespace fs = std::filesystem;
using test::meta_json;

class OrxOpen : public test::ComponentsTest {
  protected:
    // The value is escaped through `dump_json`, so "bin\\orx" reaches the record as a JSON string;
    // "bin/orx-app" adds `,"app":"bin/orx-app"` to the record.
    void install_with_app(std::string const& app_value) {
        install_on_disk(meta_json("1.3.0", R"(,"app":)" + dump_json(Json(app_value))));
    }

    // The started program writes a file of its own; wait for it.
    std::optional<std::string> wait_for_file(fs::path const& file) {
        // Up to 500 tries 10 ms apart, about five seconds; an empty or unreadable file counts as
        // not there yet.
        for (int i = 0; i < 500; ++i) {
            if (auto text = read_file(file); text && !text->empty())
                return *text;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }
};

// Covers both no record file at all and a record of "{}"; both must give the same message and open
// no launcher window.
TEST_F(OrxOpen, NeedsAReadableRecord) {
    for (std::optional<std::string> record :
         {std::optional<std::string>(), std::optional<std::string>("{}")}) {
        SCOPED_TRACE(record.value_or("(none)"));
        if (record)
            install_on_disk(*record);
        auto const opened = orx_open(app());
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message(), "Install ORX first.");
    }
    EXPECT_FALSE(app().window("orx-launcher"));
}

// The second call, after a minimize, must reuse the same window, restore it and focus it, leaving
// exactly one window.
TEST_F(OrxOpen, ShowsOneLauncherWindowAndBringsItBack) {
    install_on_disk(meta_json());
    auto const first = orx_open(app());
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, Json(nullptr));
    auto const window = app().window("orx-launcher");
    ASSERT_TRUE(window);
    auto const& o = window->options();
    EXPECT_EQ(o.url, "orx-launcher://localhost/");
    EXPECT_EQ(o.title, "ORX");
    EXPECT_EQ((std::array{o.width, o.height, o.min_width, o.min_height}), (std::array{960, 560, 420, 420}));

    ASSERT_TRUE(window->minimize());
    auto const second = orx_open(app());
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(app().window("orx-launcher"), window);
    EXPECT_FALSE(window->is_minimized());
    EXPECT_TRUE(window->is_focused());
    EXPECT_EQ(app().window_labels(), std::vector<std::string>{"orx-launcher"});
}

// The table tests the rule alone; the `navigate` calls then check that the built window really
// uses it as its navigation hook.
TEST_F(OrxOpen, LauncherWindowStaysOnItsOwnPages) {
    struct Case {
        std::string_view url;
        bool allowed;
    };
    constexpr Case CASES[] = {
        {"orx-launcher://localhost/", true},
        {"orx-launcher://localhost/games.html?x=1#y", true},
        {"about:blank", true},
        {"http://orx-launcher.localhost/", false},
        {"https://orx-launcher.localhost:8443/x", false},
        {"https://hub.brivok.es/games/abc", false},
        {"quorvel://localhost/", false},
        {"file:///etc/passwd", false},
        {"not a url", false},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(launcher_window_navigation(c.url), c.allowed);
    }
    install_on_disk(meta_json());
    ASSERT_TRUE(orx_open(app()));
    EXPECT_FALSE(m_harness->navigate("orx-launcher", "https://hub.brivok.es/"));
    EXPECT_TRUE(m_harness->navigate("orx-launcher", "about:blank"));
}

// `outside.sh` really exists one level above `current`, so refusing "../outside.sh" isn't just the
// file being missing; every value gets the same message and no window.
TEST_F(OrxOpen, RefusesAProgramOutsideTheComponentOrMissing) {
    testing::write_test_file(root() / "outside.sh", "#!/bin/sh\n");
    for (std::string value :
         {"../outside.sh", "/bin/sh", "C:/orx.exe", "bin\\orx", "./bin/orx", "bin/missing"}) {
        SCOPED_TRACE(value);
        install_with_app(value);
        auto const opened = orx_open(app());
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message(), "ORX's app is missing. Install ORX again from My Library.");
    }
    EXPECT_TRUE(app().window_labels().empty());
}

// The script writes `pwd` to a path relative to its working folder, so finding started.txt in bin/
// with bin/'s path proves the program ran in its own folder.
TEST_F(OrxOpen, StartsTheComponentsProgramInItsFolder) {
    fs::path const program = current() / "bin" / "orx-app";
    testing::write_test_file(program, "#!/bin/sh\npwd > started.txt\n");
    fs::permissions(program, fs::perms::owner_all);
    install_with_app("bin/orx-app");
    auto const opened = orx_open(app());
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, Json(nullptr));
    EXPECT_EQ(wait_for_file(current() / "bin" / "started.txt"), (current() / "bin").string() + "\n");
    EXPECT_TRUE(app().window_labels().empty());

    // The file still exists, so the existence check passes and the spawn itself fails, giving the
    // "couldn't start" message with the system's cause.
    fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
    auto const refused = orx_open(app());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "ORX couldn't start: Permission denied");
}

// Whatever Quorvel has open and however it set its signals (it ignores SIGPIPE for its HTTP client), the
// component's program gets only the three standard streams, default signal dispositions, the descriptor
// limit Quorvel started with, and a session of its own, so that nothing aimed at Quorvel's group or session
// reaches it.
TEST_F(OrxOpen, TheComponentsProgramInheritsOnlyStdioAndDefaultSignalsInASessionOfItsOwn) {
    // Each result goes to a .tmp file and is then moved into place, so `wait_for_file` never reads
    // a half-written file.
    fs::path const program = current() / "bin" / "orx-app";
    // ls holds the listed folder open itself, as its lowest free descriptor: 3 when nothing else came along.
    testing::write_test_file(
        program, "#!/bin/sh\nls -1 /proc/self/fd > fds.tmp && mv fds.tmp fds.txt\n"
                 "grep -E '^Sig(Blk|Ign)' /proc/self/status > sig.tmp && mv sig.tmp sig.txt\n"
                 "read -r stat < /proc/$$/stat; set -- $stat\n"
                 "[ \"$6\" = $$ ] && [ \"$5\" = $$ ] && echo own > session.tmp || echo shared > session.tmp\n"
                 "mv session.tmp session.txt\n"
                 "grep 'Max open files' /proc/$$/limits > limits.tmp && mv limits.tmp limits.txt\n");
    fs::permissions(program, fs::perms::owner_all);
    install_with_app("bin/orx-app");
    auto const start_limit = testing::recorded_start_limit();
    // Opened without O_CLOEXEC; since ls's own descriptor is 3, the list "0 1 2 3" shows this one
    // didn't reach the program.
    int const leaked = ::open("/dev/null", O_RDONLY); // inheritable, as a careless library leaves one
    // SIGPIPE is ignored only around the call and restored right after; an all-zero SigIgn shows
    // the program got the default disposition anyway.
    auto const old_pipe = ::signal(SIGPIPE, SIG_IGN);
    auto const opened = orx_open(app());
    ::signal(SIGPIPE, old_pipe);
    ::close(leaked);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(wait_for_file(current() / "bin" / "fds.txt"), "0\n1\n2\n3\n");
    EXPECT_EQ(wait_for_file(current() / "bin" / "sig.txt"),
              "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    EXPECT_EQ(wait_for_file(current() / "bin" / "session.txt"), "own\n");
    // Quorvel raised its own descriptor limit at start; the program gets the one Quorvel was given.
    if (start_limit) {
        EXPECT_EQ(
            testing::soft_descriptor_limit(wait_for_file(current() / "bin" / "limits.txt").value_or("")),
            std::to_string(*start_limit));
    }
}

} // namespace
} // namespace quorvel::components
