// When the default browser opens, in real windows: only for the user's own input (a real click or key press,
// made here through the X server's test extension), once per input, and never for what a page does by itself,
// whether the page is a game in the main window or a frame of another site inside a Hub page. Meanwhile the
// Hub's commands keep answering. The windows live on an X server of this test's own: on the display the other
// tests share, another test's window can lie over the point clicked and take the click.

#include "apps/desktop/games/games.hpp"
#include "base/json.hpp"
#include "platform/fake_credentials.hpp"
#include "platform/fake_opener.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"
#include "testing/fake_site.hpp"
#include "testing/service_skip.hpp"
#include "testing/stall.hpp"
#include "testing/temp_dir.hpp"
#include "tests/e2e/page_reports.hpp"
#include "tests/e2e/real_shell.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// What a page can do by itself to reach the browser: twenty script windows, twenty synthetic clicks on a link
// to a new window and on one to the top window, and a form sent by script. `done` tells that it has all
// been asked for, with `failure` saying what went wrong, if anything.
std::string burst_page(std::string_view done) {
    return R"(<!doctype html><meta charset="utf-8"><body><script>
let failure = null;
try {
const link = (target, path) => {
  const a = document.createElement("a");
  a.href = "https://example.org/" + path;
  a.target = target;
  a.textContent = path;
  document.body.append(a);
  return a;
};
const blank = link("_blank", "blank"), top_ = link("_top", "top");
for (let i = 0; i < 20; i++) window.open("https://example.org/open-" + i);
for (let i = 0; i < 20; i++) blank.click();
for (let i = 0; i < 20; i++) top_.click();
const form = document.createElement("form");
form.action = "https://example.org/form";
document.body.append(form);
form.submit();
} catch (e) { failure = String(e); }
)" + std::string(done) +
           "\n</script>";
}

constexpr char const* HUB_PAGE = R"(<!doctype html><meta charset="utf-8"><script>
window.quorvel.core.invoke("plugin:e2e|report", { page: location.href });
</script>)";

// A Hub page that frames a page of another site and tells when the frame has made its burst.
std::string framing_hub_page(std::string const& site) {
    return R"(<!doctype html><meta charset="utf-8">
<script>
window.addEventListener("message", (e) => {
  if (e.data.done === "burst-done")
    window.quorvel.core.invoke("plugin:e2e|report", { page: "frame-burst-done", failure: e.data.failure });
});
</script>
<iframe src=")" +
           site + R"(/burst.html"></iframe>)";
}

// A Hub page with a link to a new window, a button whose click handler clicks another such link twenty
// times, and a link that only the keyboard reaches (the one place in the page's tab order). It reports where
// the first two are, each real click and the keyboard's link taking the focus.
constexpr char const* LINKS_PAGE = R"(<!doctype html><meta charset="utf-8">
<style>body { margin: 0 } .t { position: absolute; left: 40px; width: 300px; height: 60px; display: block }</style>
<a id="one" class="t" style="top: 40px" href="https://example.org/one" target="_blank" tabindex="-1">one</a>
<button id="burst" class="t" style="top: 160px" tabindex="-1">burst</button>
<a id="many" href="https://example.org/many" target="_blank" style="position: absolute; top: 300px"
   tabindex="-1">many</a>
<a id="keyed" href="https://example.org/keyed" target="_blank" style="position: absolute; top: 400px">keyed</a>
<script>
const report = (out) => window.quorvel.core.invoke("plugin:e2e|report", out);
document.getElementById("one").addEventListener("click", () => report({ page: "one-clicked" }));
document.getElementById("keyed").addEventListener("focus", () => report({ page: "keyed-focused" }));
document.getElementById("keyed").addEventListener("click", () => report({ page: "keyed-clicked" }));
document.getElementById("burst").addEventListener("click", () => {
  const many = document.getElementById("many");
  for (let i = 0; i < 20; i++) many.click();
  report({ page: "burst-clicked" });
});
const centre = (id) => {
  const r = document.getElementById(id).getBoundingClientRect();
  return { x: (r.left + r.width / 2) * devicePixelRatio, y: (r.top + r.height / 2) * devicePixelRatio };
};
window.addEventListener("load", () => report({ page: "links", one: centre("one"), burst: centre("burst") }));
</script>)";

// Starts an X server for this process alone and points DISPLAY at it, once, before any window is made; the
// server ends with the process. Empty when it started, otherwise why not.
std::string use_own_display() {
    static std::string const why_not = []() -> std::string {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return "no pipe";
        pid_t const parent = ::getpid();
        pid_t const pid = ::fork();
        if (pid < 0)
            return "can't fork";
        if (pid == 0) {
            // Only async-signal-safe calls here: the test may have threads.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent)
                ::_exit(127);
            if (ready[1] == 3)
                ::fcntl(3, F_SETFD, 0);
            else
                ::dup2(ready[1], 3);
            ::close_range(4, ~0u, 0);
            char const* argv[] = {"Xvfb",    "-displayfd", "3",           "-nolisten", "tcp",
                                  "-screen", "0",          "1280x800x24", nullptr};
            ::execvp(argv[0], const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::close(ready[1]);
        // The server writes its display number once it takes connections.
        std::string number;
        pollfd wait{.fd = ready[0], .events = POLLIN, .revents = 0};
        char c = 0;
        while (::poll(&wait, 1, 30'000) == 1 && ::read(ready[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(ready[0]);
        if (number.empty() || c != '\n')
            return "Xvfb did not start";
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
        return {};
    }();
    return why_not;
}

class BrowserLaunchTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(use_own_display(), ""); }

    void SetUp() override {
        auto const hub = m_dir.path() / "hub";
        testing::write_test_file(hub / "index.html", HUB_PAGE);
        testing::write_test_file(hub / "framing.html", framing_hub_page(m_site.url()));
        testing::write_test_file(hub / "links.html", LINKS_PAGE);
        ::setenv("QUORVEL_HUB_DIR", hub.c_str(), 1);
        ::unsetenv("QUORVEL_START_PATH");

        games::Installed const game{.id = "mygame",
                                    .version = "1.0.0",
                                    .path = "mygame",
                                    .entry = "burst.html",
                                    .achievements = std::nullopt,
                                    .dir = "1.0.0",
                                    .notes = {}};
        auto const folder = m_dir.path() / "data" / "games" / "mygame";
        testing::write_test_file(
            folder / "1.0.0" / "burst.html",
            burst_page(
                R"(window.quorvel.core.invoke("plugin:e2e|report", { page: "game-burst-done", failure });)"));
        testing::write_test_file(folder / "install.json", games::serialize_installed(game));
        m_site.add_static("/burst.html",
                          burst_page(R"(parent.postMessage({ done: "burst-done", failure }, "*");)"),
                          {{"Content-Type", "text/html; charset=utf-8"}});

        auto parts = site_app_parts(m_site.url(), std::make_shared<platform::FakeCredentials>(), m_opener);
        ASSERT_TRUE(parts) << parts.error().message();
        auto shell = reporting_app(std::move(*parts), m_dir.path(), m_reports);
        if (!shell)
            QV_SKIP_WITHOUT_SERVICE() << shell.error().message();
        m_shell = std::move(*shell);
        ASSERT_TRUE(report_of("quorvel://localhost/"));
    }
    void TearDown() override {
        m_shell.reset();
        ::unsetenv("QUORVEL_HUB_DIR");
    }

    std::optional<Json> report_of(std::string const& page) {
        std::optional<Json> found;
        bool const came = m_shell->run_until([&] {
            for (auto const& report : m_reports)
                if (report.is_object() && report.value("page", "") == page)
                    found = report;
            return found.has_value();
        });
        EXPECT_TRUE(came) << "no report from " << page;
        return found;
    }

    // Runs the loop for a while, for what a page asked to reach the window's handlers and the opener.
    void settle() {
        m_shell->run_until([] { return false; }, std::chrono::seconds(1));
    }

    // What the opener was asked, once it has been asked `count` times or a few seconds have passed (the
    // page's action reaches the window's handlers at once), and a second more for any further asking.
    std::vector<std::string> opened_after(std::size_t count) {
        EXPECT_TRUE(
            m_shell->run_until([&] { return m_opener->opened().size() >= count; }, std::chrono::seconds(5)))
            << "the browser opened " << m_opener->opened().size() << " times, not " << count;
        settle();
        return m_opener->opened();
    }

    testing::TempDir m_dir;
    testing::FakeSite m_site;
    std::shared_ptr<platform::FakeOpener> m_opener = std::make_shared<platform::FakeOpener>();
    std::vector<Json> m_reports;
    std::unique_ptr<RealShell> m_shell;
};

// Asks the Hub's "app_info" over and over, as the Hub's first page would, while the loop runs: the longest
// wait for an answer, and whether every one answered.
class InfoProbe {
  public:
    explicit InfoProbe(shell::App& app) : m_app(app) {}

    // Sends the next call once the last has been answered, a few times a second. Main thread.
    void poll() {
        if (m_state->waiting || Clock::now() - m_state->sent < std::chrono::milliseconds(20))
            return;
        m_state->waiting = true;
        m_state->sent = Clock::now();
        // The state outlives the probe, for an answer that comes after a test gave up on it.
        m_app.dispatch_invocation("main", "main", "quorvel://localhost/", "app_info", Json::object(),
                                  m_app.command_responder([state = m_state](shell::Outcome outcome) {
                                      state->longest = std::max(state->longest, Clock::now() - state->sent);
                                      state->failed = state->failed || !outcome.ok();
                                      ++state->answered;
                                      state->waiting = false;
                                  }));
    }
    bool done() const { return !m_state->waiting; }
    int answered() const { return m_state->answered; }
    bool failed() const { return m_state->failed; }
    std::chrono::milliseconds longest() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(m_state->longest);
    }

  private:
    struct State {
        bool waiting = false;
        bool failed = false;
        int answered = 0;
        Clock::time_point sent{};
        Clock::duration longest{};
    };
    shell::App& m_app;
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

TEST_F(BrowserLaunchTest, WhatAPageDoesByItselfOpensNothing) {
    struct Case {
        std::string_view what;
        std::string page;
        std::string done;
    };
    Case const CASES[] = {
        {"a game's page in the main window", "quorvel://localhost/mygame/game.html", "game-burst-done"},
        {"a frame of another site in a Hub page", "quorvel://localhost/framing.html", "frame-burst-done"},
    };
    auto const main = m_shell->app().window("main");
    ASSERT_TRUE(main);
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.what);
        m_reports.clear();
        InfoProbe info(m_shell->app());
        ASSERT_TRUE(main->navigate(c.page));
        bool burst_done = false;
        auto const until = Clock::now() + std::chrono::seconds(1);
        // The Hub's commands answer while the page asks and for a second after.
        ASSERT_TRUE(m_shell->run_until([&] {
            info.poll();
            for (auto const& report : m_reports)
                burst_done = burst_done || report.value("page", "") == c.done;
            return burst_done && Clock::now() > until && info.done();
        })) << "the page did not finish its burst; app_info answered "
            << info.answered() << " times" << (info.done() ? "" : ", the last not yet")
            << "; the main window shows " << main->url() << "; reports: " << Json(m_reports).dump();
        for (auto const& report : m_reports) {
            if (report.value("page", "") == c.done) {
                EXPECT_TRUE(report["failure"].is_null()) << report.dump();
            }
        }
        settle();
        EXPECT_TRUE(m_opener->opened().empty()) << m_opener->opened().front();
        EXPECT_GT(info.answered(), 0);
        EXPECT_FALSE(info.failed());
        EXPECT_LE(info.longest(), testing::STALL_BOUND)
            << "app_info waited " << info.longest().count() << " ms";
    }
}

// Presses and lets go of the first mouse button at a point of the window's web view, through the X server,
// as the user's hand would.
void click_at(shell::Window& window, double x, double y) {
    auto* widget = static_cast<GtkWidget*>(window.native_toplevel());
    ASSERT_NE(widget, nullptr);
    gint left = 0, top = 0;
    gdk_window_get_origin(gtk_widget_get_window(widget), &left, &top);
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XTestFakeMotionEvent(display, -1, left + static_cast<int>(x), top + static_cast<int>(y), CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
    XCloseDisplay(display);
}

// Presses and lets go of a key, through the X server, as the user's hand would; the window under the pointer
// has the keyboard (the server runs no window manager).
void press_key(KeySym key) {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    KeyCode const code = XKeysymToKeycode(display, key);
    ASSERT_NE(code, 0) << "the X server has no key for " << XKeysymToString(key);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XFlush(display);
    XCloseDisplay(display);
}

TEST_F(BrowserLaunchTest, EachRealClickOrKeyPressOpensOnePage) {
    int event = 0, error = 0, major = 0, minor = 0;
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    bool const has_test = XTestQueryExtension(display, &event, &error, &major, &minor);
    XCloseDisplay(display);
    if (!has_test)
        GTEST_SKIP() << "the X server has no test extension";

    auto const main = m_shell->app().window("main");
    ASSERT_TRUE(main);
    ASSERT_TRUE(main->navigate("quorvel://localhost/links.html"));
    auto const links = report_of("links");
    ASSERT_TRUE(links);

    click_at(*main, (*links)["one"]["x"].get<double>(), (*links)["one"]["y"].get<double>());
    ASSERT_TRUE(report_of("one-clicked"));
    EXPECT_EQ(opened_after(1), std::vector<std::string>{"url https://example.org/one"});

    // The handler's twenty synthetic clicks come of one real click: one page opens.
    click_at(*main, (*links)["burst"]["x"].get<double>(), (*links)["burst"]["y"].get<double>());
    ASSERT_TRUE(report_of("burst-clicked"));
    EXPECT_EQ(opened_after(2),
              (std::vector<std::string>{"url https://example.org/one", "url https://example.org/many"}));

    // A keyboard user's link: the Tab that reaches it and the Enter that follows it are real input too.
    press_key(XK_Tab);
    ASSERT_TRUE(report_of("keyed-focused"));
    press_key(XK_Return);
    ASSERT_TRUE(report_of("keyed-clicked"));
    EXPECT_EQ(opened_after(3),
              (std::vector<std::string>{"url https://example.org/one", "url https://example.org/many",
                                        "url https://example.org/keyed"}));
    EXPECT_EQ(main->url(), "quorvel://localhost/links.html");
}

} // namespace
} // namespace quorvel::e2e
