/*
 * Tests of the whole desktop application, each started through AppTest on the headless backend
 * with a fake site and fake desktop services. They cover start-up (a failing HTTP client, the
 * start URL, starting at login), the windows' lifetimes and link policy, and commands as the
 * dispatcher and its access rules see them. They also check that waiting downloads and browser
 * launches leave the workers free, and they cover the launcher's file scheme and a saved download
 * restored at start-up. Many cases are tables run in a loop, restarting the application per row by
 * resetting m_harness.
 */
#include "apps/desktop/app/app_test_fixture.hpp"
#include "apps/desktop/app/dispatcher.hpp"
#include "apps/desktop/app/launcher.hpp"
#include "apps/desktop/app/startup.hpp"
#include "apps/desktop/app/startup_record.hpp"
#include "apps/desktop/app/updates.hpp"
#include "apps/desktop/downloads/download_saved.hpp"
#include "apps/desktop/games/games.hpp"
#include "apps/desktop/remote/remote.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "config/app_context.hpp"
#include "platform/fake_credentials.hpp"
#include "platform/fake_opener.hpp"
#include "platform/fake_taskbar.hpp"
#include "shell/headless_harness.hpp"
#include "testing/fake_site.hpp"
#include "testing/stall.hpp"
#include "testing/temp_dir.hpp"
#include "testing/zip_builder.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

namespace quorvel::app {
namespace {

using shell::HeadlessHarness;

// Leaves this process a few MiB of address space beyond what it maps now: no new thread's stack fits. The
// stacks of threads that already ended are kept for reuse, so parked threads take those first.
void run_short_of_memory() {
    // Sixteen threads that park for ever take up the stacks kept from earlier threads, so any
    // thread started after the limit is set must map a new stack.
    for (int i = 0; i < 16; ++i)
        std::thread([] { ::pause(); }).detach();
    // The first field of statm is the size of everything the process maps, in pages; multiplied by
    // the page size it is in bytes.
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    auto const now = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // The soft and hard limits are both the current size plus 4 MiB (4 << 20 bytes), and an
    // unprivileged process can't raise a hard limit again.
    rlimit const limit{now + (4u << 20), now + (4u << 20)};
    ::setrlimit(RLIMIT_AS, &limit);
}

// Each row runs in a death-test child: it runs short of memory, builds one client and exits with 0
// if that worked. The row passes only when the child instead ends with code 101 and its error
// output matches the row's fatal line.
TEST(StartUpDeathTest, AnHttpClientThatCantBeBuiltEndsTheProcessWithCode101) {
    struct Case {
        std::string_view name;
        void (*build)();
        char const* line;
    };
    Case const CASES[] = {
        {"the site's client",
         [] {
             (void)remote::build_http_client("https://127.0.0.1:1", "es.brivok.quorvel", "",
                                             std::make_shared<platform::FakeCredentials>());
         },
         "fatal: the HTTP client builds: "},
        {"the updater's client", [] { (void)updater_service({"quorvel"}); },
         "fatal: the updater's HTTP client builds: "},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                run_short_of_memory();
                c.build();
                std::exit(0);
            },
            ::testing::ExitedWithCode(101), c.line);
    }
}

// The start path comes from QUORVEL_START_PATH. The rows show leading and trailing whitespace,
// control characters and surplus slashes dropped: "///" gives the root page, and so does null,
// which leaves the variable unset. Every start also has its title and sizes checked.
TEST_F(AppTest, MainWindowOpensOnTheStartUrl) {
    struct Case {
        char const* start_path;
        std::string_view url;
    };
    Case const CASES[] = {
        {nullptr, "quorvel://localhost/"},
        {"app-settings/", "quorvel://localhost/app-settings/"},
        {"/app-settings/", "quorvel://localhost/app-settings/"},
        {"///", "quorvel://localhost/"},
        {"\tapp-settings/\r\n", "quorvel://localhost/app-settings/"},
        {"\x01/app-settings/\x7F", "quorvel://localhost/app-settings/"},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.start_path ? c.start_path : "(unset)");
        start({"quorvel"}, c.start_path);
        auto const main = m_harness->app().window("main");
        ASSERT_TRUE(main);
        EXPECT_EQ(main->url(), c.url);
        EXPECT_EQ(main->title(), "Quorvel");
        auto const& o = main->options();
        EXPECT_EQ((std::array{o.width, o.height, o.min_width, o.min_height}),
                  (std::array{1280, 800, 960, 600}));
        // Destroying the harness ends the application, so the next row starts a fresh one.
        m_harness.reset();
    }
}

// Only the exact flag --at-login, together with a record that asks for it, minimises. No record,
// no flag, another letter case or a value on the flag all leave the window not minimised.
TEST_F(AppTest, StartedAtLoginMinimisesOnlyWhenTheRecordAsks) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string_view> record;
        bool minimized;
    };
    Case const CASES[] = {
        {{"quorvel", "--at-login"}, R"({"enabled":true,"minimized":true})", true},
        {{"quorvel", "--at-login"}, R"({"enabled":true,"minimized":false})", false},
        {{"quorvel", "--at-login"}, std::nullopt, false},
        {{"quorvel"}, R"({"enabled":true,"minimized":true})", false},
        {{"quorvel", "--AT-LOGIN"}, R"({"enabled":true,"minimized":true})", false},
        {{"quorvel", "--at-login=1"}, R"({"enabled":true,"minimized":true})", false},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.args.back() + " " + std::string(c.record.value_or("(no record)")));
        // The data folder is removed so a record written by an earlier row can't carry into this
        // one.
        std::filesystem::remove_all(m_dir.path() / "data");
        if (c.record)
            testing::write_test_file(startup_file_path(m_dir.path() / "data"), *c.record);
        start(c.args);
        EXPECT_EQ(m_harness->app().window("main")->is_minimized(), c.minimized);
        m_harness.reset();
    }
}

// Closing the settings window leaves main open. Closing main also closes the settings window but
// not the launcher window.
TEST_F(AppTest, ClosingMainClosesTheSettingsWindowOnly) {
    start();
    shell::WindowOptions other;
    other.label = "orx-launcher";
    ASSERT_TRUE(m_harness->open_window(other));
    shell::WindowOptions settings;
    settings.label = "app-settings";
    ASSERT_TRUE(m_harness->open_window(settings));

    m_harness->close("app-settings");
    EXPECT_TRUE(m_harness->app().window("main"));
    // Reopened so that closing main has a settings window to take with it.
    ASSERT_TRUE(m_harness->open_window(settings));

    m_harness->close("main");
    EXPECT_FALSE(m_harness->app().window("main"));
    EXPECT_FALSE(m_harness->app().window("app-settings"));
    EXPECT_TRUE(m_harness->app().window("orx-launcher"));
}

TEST_F(AppTest, AppInfoAndFullScreen) {
    start();
    auto const info = invoke("main", "app_info");
    ASSERT_TRUE(info.ok()) << info.error;
    EXPECT_EQ(dump_json(*info.value),
              R"({"version":"0.4.0","platform":"linux","remote":")" + m_site.url() + R"("})");

    // Asking for full screen twice shows the call can be repeated; each answer is null.
    for (int i = 0; i < 2; ++i) {
        auto const on = invoke("main", "window_fullscreen", {{"on", true}});
        ASSERT_TRUE(on.ok()) << on.error;
        EXPECT_EQ(*on.value, Json(nullptr));
        EXPECT_TRUE(m_harness->app().window("main")->is_fullscreen());
    }
    // A string where a boolean is due is refused while the arguments are read, before the body
    // runs, with the reader's message.
    EXPECT_EQ(invoke("main", "window_fullscreen", {{"on", "true"}}).error,
              "invalid args `on` for command `window_fullscreen`: invalid type: string \"true\", expected a "
              "boolean");

    shell::WindowOptions settings;
    settings.label = "app-settings";
    settings.url = "quorvel://localhost/app-settings/";
    ASSERT_TRUE(m_harness->open_window(settings));
    // Only "main" may go full screen; with it gone the settings window is closed too, so ask from a window
    // that stays: its own grant does not name the command.
    EXPECT_EQ(invoke("app-settings", "window_fullscreen", {{"on", false}}).error,
              "Command window_fullscreen not allowed by ACL");
}

TEST_F(AppTest, FullScreenWithoutTheMainWindowFails) {
    start();
    auto const app = &m_harness->app();
    shell::Outcome outcome;
    // The launcher window is built on the main thread so one window stays once main is closed.
    m_harness->on_main([&] {
        shell::WindowOptions other;
        other.label = "orx-launcher";
        ASSERT_TRUE(app->build_window(other));
    });
    m_harness->close("main");
    // Called the way the dispatcher calls every command, from the window that is left.
    std::promise<shell::Outcome> answered;
    m_harness->on_main([&] {
        shell::Invocation call;
        call.command = "window_fullscreen";
        call.args = {{"on", true}};
        call.window_label = "orx-launcher";
        call.responder = shell::CommandResponder([&](shell::Outcome o) { answered.set_value(std::move(o)); });
        // invoke_handler returns true when it knows the command; the body's answer arrives later
        // through the responder, hence the promise.
        EXPECT_TRUE(invoke_handler(*app, call));
    });
    EXPECT_EQ(HeadlessHarness::await(answered.get_future()).error, "No main window.");
}

// invoke_handler refuses a name that differs in case, has a trailing space, lacks the underscore,
// is empty or names a plugin command. Through the harness, the access rules refuse such a name
// before the dispatcher sees it.
TEST_F(AppTest, DispatcherMatchesWholeNamesOnly) {
    start();
    auto const app = &m_harness->app();
    for (std::string_view name : {"App_info", "app_info ", "appinfo", "", "plugin:orx|recent"}) {
        SCOPED_TRACE(name);
        m_harness->on_main([&] {
            shell::Invocation call;
            call.command = std::string(name);
            call.responder = shell::CommandResponder([](shell::Outcome) {});
            EXPECT_FALSE(invoke_handler(*app, call));
        });
    }
    EXPECT_EQ(invoke("main", "App_info").error, "Command App_info not allowed by ACL");
}

TEST_F(AppTest, ManyCommandsAreAnsweredIndependently) {
    start();
    std::vector<std::future<shell::Outcome>> calls;
    for (int i = 0; i < 64; ++i)
        calls.push_back(m_harness->invoke("main", "app_info"));
    for (auto& call : calls)
        EXPECT_TRUE(HeadlessHarness::await(std::move(call)).ok());
}

TEST_F(AppTest, InstallsWaitingForTheirDownloadHoldNoWorker) {
    start();
    // With bodies stalled no download can finish, so each install stays unanswered until the
    // bodies are released.
    m_site.stall_bodies();
    std::vector<std::future<shell::Outcome>> installs;
    for (int i = 0; i < 12; ++i) {
        std::string const id = "game-" + std::to_string(i);
        m_site.add_static("/games/" + id + "/pkg.zip", std::string(1000, 'x'));
        Json const download = {{"url", m_site.url() + "/games/" + id + "/pkg.zip"},
                               {"size", 1000},
                               {"sha256", std::string(64, 'a')}};
        installs.push_back(m_harness->invoke("main", "game_install",
                                             {{"id", id}, {"version", "1.0"}, {"download", download}}));
    }
    // More calls wait than there are workers, and the workers still serve.
    ASSERT_GT(installs.size(), m_harness->app().runtime().worker_count());
    auto const info = invoke("main", "app_info");
    EXPECT_TRUE(info.ok()) << info.error;
    // Every call reaches the queue (their bodies run one after another on the workers) and stays there.
    std::size_t queued = 0;
    // Polls every 10 ms for up to about 5 s until all 12 installs are listed.
    for (int i = 0; i < 500 && queued < 12; ++i) {
        auto const listed = invoke("main", "games_downloads");
        ASSERT_TRUE(listed.ok()) << listed.error;
        queued = listed.value->size();
        if (queued < 12)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(queued, 12u);
    for (auto& f : installs) {
        // A zero wait only asks whether an answer is already there.
        if (f.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            ADD_FAILURE() << "answered early: " << f.get().error;
    }
    // The bodies are released before the fixture ends the application.
    m_site.release_bodies();
}

// Inside the main window only the app's own scheme and about:blank load. A page's own navigations
// and pop-ups to other sites are refused and open nothing. Those the user makes (the braced
// argument beginning with true) open in the browser, but mailto opens nothing even then.
TEST_F(AppTest, LinkPolicyOfTheMainWindow) {
    start();
    EXPECT_TRUE(m_harness->navigate("main", "quorvel://localhost/library"));
    EXPECT_TRUE(m_harness->navigate("main", "about:blank"));
    EXPECT_FALSE(m_harness->navigate("main", "mailto:someone@example.org", {true, 1}));
    // What a page does by itself is refused and opens nothing.
    EXPECT_FALSE(m_harness->navigate("main", "https://other.example/by-script"));
    EXPECT_EQ(m_harness->request_new_window("main", "https://other.example/popup"),
              shell::NewWindowDecision::deny);
    // What the user does opens the browser.
    EXPECT_FALSE(m_harness->navigate("main", "https://other.example/page?x#y", {true, 2}));
    // Moving the launch clock on by one spacing keeps the second launch from falling within the
    // spacing of the first.
    pass_time(BrowserLaunches::SPACING);
    // A link to the app's own scheme opens in the browser as the same path, query and fragment on
    // the site.
    EXPECT_EQ(m_harness->request_new_window("main", "quorvel://localhost/games/abc?tab=1#top", {true, 3}),
              shell::NewWindowDecision::deny);
    // Each opens on a pool thread of its own, so in either order.
    auto urls = opened(2);
    std::sort(urls.begin(), urls.end());
    // The fake opener records each call as "url " followed by the address.
    EXPECT_EQ(urls, (std::vector<std::string>{"url " + m_site.url() + "/games/abc?tab=1#top",
                                              "url https://other.example/page?x#y"}));

    // Our pages under the Windows host name load from our own scheme instead.
    EXPECT_FALSE(m_harness->navigate("main", "http://quorvel.localhost/library?x=1"));
    auto const main = m_harness->app().window("main");
    // The window is redirected after navigate returns, so its URL is polled for up to about 5 s.
    for (int i = 0; i < 500 && main->url() != "quorvel://localhost/library?x=1"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(main->url(), "quorvel://localhost/library?x=1");
}

// An opener whose browser takes its time to start: each call waits at the gate.
class SlowOpener final : public platform::Opener {
  public:
    // Holds a reference: the gate must outlive every launch, which SlowBrowserTest's TearDown sees
    // to.
    explicit SlowOpener(testing::Gate& gate) : m_gate(gate) {}
    Result<void> open_url(std::string_view) override {
        m_gate.wait();
        return {};
    }
    Result<void> open_folder(std::filesystem::path const&) override { return {}; }
    Result<void> show_item(std::filesystem::path const&) override { return {}; }

  private:
    testing::Gate& m_gate;
};

class SlowBrowserTest : public AppTest {
  protected:
    // Every browser launch of this application blocks on m_browser until the test opens it.
    void adjust_parts(AppParts& parts) override { parts.opener = std::make_shared<SlowOpener>(m_browser); }
    // A case that ended before it opened the gate (a failed assertion) leaves no launch held at it, and the
    // application goes before the gate its launches wait at.
    void TearDown() override {
        m_browser.open();
        m_harness.reset();
    }
    testing::Gate m_browser;
};

// Starting the browser waits for it, on the blocking pool: more launches than there are workers leave every
// worker serving.
TEST_F(SlowBrowserTest, LaunchesHoldNoWorker) {
    start();
    // One launch more than there are workers, each made by the user and each a spacing after the
    // one before.
    std::size_t const count = m_harness->app().runtime().worker_count() + 1;
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_FALSE(
            m_harness->navigate("main", "https://other.example/" + std::to_string(i), {true, i + 1}));
        pass_time(BrowserLaunches::SPACING);
    }
    // Only if every launch reaches the opener at once do they run beside the workers rather than
    // on them.
    ASSERT_TRUE(m_browser.wait_for_waiting(count))
        << m_browser.waiting() << " of " << count
        << " launches reached the browser: the others wait for a worker";
    EXPECT_TRUE(testing::completes_within("app_info", [&](std::function<void()> done) {
        // The future is awaited on a detached thread that then calls done, so the check times the
        // answer without blocking on it.
        auto answer = std::make_shared<std::future<shell::Outcome>>(m_harness->invoke("main", "app_info"));
        std::thread([answer, done] {
            answer->wait();
            done();
        }).detach();
    }));
    m_browser.open();
}

// A launcher request and the answer it gets.
struct LauncherCase {
    std::string url;
    int status;
    std::string_view type;
    std::string_view body;
};

// The root and a query both serve index.html, while a missing file and a path with .. give 404.
// Every answer carries the same three headers in the same order.
TEST_F(AppTest, LauncherFilesCarryTheirHeaders) {
    // Written out here rather than taken from the program, so that a change to the policy shows.
    static constexpr std::string_view CSP = "default-src 'self'; style-src 'self' 'unsafe-inline'; "
                                            "script-src 'self'; connect-src ipc: http://ipc.localhost";
    // The component folder is found from the environment, as the program finds it.
    ::setenv("XDG_DATA_HOME", (m_dir.path() / "xdg").c_str(), 1);
    start();
    auto const folder = component_dir("es.brivok.quorvel", "orx");
    // The folder is <XDG_DATA_HOME>/<identifier>/components/<name>/current, and launcher files
    // live in its launcher subfolder.
    ASSERT_EQ(folder, m_dir.path() / "xdg" / "es.brivok.quorvel" / "components" / "orx" / "current");
    testing::write_test_file(folder / "launcher" / "index.html", "<p>launcher</p>");
    LauncherCase const CASES[] = {
        {"orx-launcher://localhost/", 200, "text/html; charset=utf-8", "<p>launcher</p>"},
        {"orx-launcher://localhost/index.html?x=1", 200, "text/html; charset=utf-8", "<p>launcher</p>"},
        {"orx-launcher://localhost/missing.js", 404, "text/plain; charset=utf-8", "Not found"},
        {"orx-launcher://localhost/a/../index.html", 404, "text/plain; charset=utf-8", "Not found"},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.url);
        auto const response = HeadlessHarness::await(m_harness->request(c.url));
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.headers, (std::vector<std::pair<std::string, std::string>>{
                                        {"Content-Type", std::string(c.type)},
                                        {"Content-Security-Policy", std::string(CSP)},
                                        {"Cache-Control", "no-cache"}}));
        EXPECT_EQ(*shell::read_body(response), c.body);
    }
}

// Launcher files are read on the main thread: what can't be read whole and at once there (a FIFO, a link to a
// device, a file over the cap) is not found, and the answer comes without waiting on it.
TEST_F(AppTest, LauncherFilesThatAreNoSmallRegularFilesAreNotFoundAtOnce) {
    // XDG_DATA_HOME is process-wide, so its old value is kept to be put back when the test ends.
    std::optional<std::string> const old_xdg = std::getenv("XDG_DATA_HOME")
                                                   ? std::optional<std::string>(std::getenv("XDG_DATA_HOME"))
                                                   : std::nullopt;
    ::setenv("XDG_DATA_HOME", (m_dir.path() / "xdg").c_str(), 1);
    start();
    auto const launcher = component_dir("es.brivok.quorvel", "orx") / "launcher";
    std::filesystem::create_directories(launcher);
    ASSERT_EQ(::mkfifo((launcher / "fifo.js").c_str(), 0644), 0);
    std::filesystem::create_symlink("/dev/zero", launcher / "zero.js");
    // A file of exactly LAUNCHER_FILE_LIMIT bytes is served; one byte more is not found.
    std::string const at_cap(LAUNCHER_FILE_LIMIT, 'x');
    testing::write_test_file(launcher / "at-cap.js", at_cap);
    testing::write_test_file(launcher / "over-cap.js", at_cap + "x");
    // A FIFO as index.html makes the root URL not found too.
    ASSERT_EQ(::mkfifo((launcher / "index.html").c_str(), 0644), 0);
    LauncherCase const CASES[] = {
        {"orx-launcher://localhost/fifo.js", 404, "text/plain; charset=utf-8", "Not found"},
        {"orx-launcher://localhost/", 404, "text/plain; charset=utf-8", "Not found"},
        {"orx-launcher://localhost/zero.js", 404, "text/plain; charset=utf-8", "Not found"},
        {"orx-launcher://localhost/over-cap.js", 404, "text/plain; charset=utf-8", "Not found"},
        {"orx-launcher://localhost/at-cap.js", 200, "text/javascript; charset=utf-8", at_cap},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.url);
        // The answer has to be ready without waiting on the file.
        auto const response = testing::answered_at_once("a launcher request", m_harness->request(c.url));
        EXPECT_EQ(response.status, c.status);
        ASSERT_FALSE(response.headers.empty());
        EXPECT_EQ(response.headers[0],
                  (std::pair<std::string, std::string>{"Content-Type", std::string(c.type)}));
        auto const body = shell::read_body(response);
        ASSERT_TRUE(body) << body.error().message();
        // Compared with EXPECT_TRUE so a failure prints the size and not the whole body.
        EXPECT_TRUE(*body == c.body) << body->size() << " bytes";
    }
    // The application is ended before the variable is restored.
    m_harness.reset();
    if (old_xdg)
        ::setenv("XDG_DATA_HOME", old_xdg->c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}

// The application as it is put together: a download saved by an earlier run is queued again at start-up,
// goes through the local-build step first (an older version is installed, so the worker asks for the
// package's file list with a range request), and its progress reaches the taskbar.
class AssembledAppTest : public AppTest {
  protected:
    void adjust_parts(AppParts& parts) override { parts.taskbar = m_taskbar; }
    std::shared_ptr<platform::FakeTaskbar> m_taskbar = std::make_shared<platform::FakeTaskbar>();
};

TEST_F(AssembledAppTest, RestoresSavedDownloadsBuildsLocallyFirstAndShowsProgress) {
    // Start-up data is written first: an install record for version 1.0.0 with its files, and a
    // saved download of 1.1.0 from the fake site.
    auto const games_dir = m_dir.path() / "data" / "games";
    games::Installed const old{"star-jumper", "1.0.0", "star-jumper", "dist/index.html", std::nullopt,
                               "1.0.0",       {}};
    testing::write_test_file(games_dir / "star-jumper" / "1.0.0" / "dist" / "index.html", "<p>old</p>");
    testing::write_test_file(games_dir / "star-jumper" / std::string(games::INSTALL_RECORD),
                             games::serialize_installed(old));

    // The package's manifest names the same id and the newer version.
    auto const package = testing::make_zip({
        {"zelmar.manifest.json", R"({"id":"star-jumper","version":"1.1.0"})", std::nullopt},
        {"dist/index.html", "<p>new</p>", std::nullopt},
    });
    std::string const package_path = "/games/star-jumper/star-jumper-1.1.0.zip";
    m_site.add_static(package_path, package);
    downloads::Saved saved{
        "star-jumper",
        "1.1.0",
        downloads::Source{m_site.url() + package_path, package.size(), sha256_hex(package)},
        {},
        false};
    testing::write_test_file(games_dir / std::string(downloads::DOWNLOADS_FILE),
                             downloads::serialize_saved_list({saved}));

    // Bodies wait until the main window is there to show progress on.
    m_site.stall_bodies();
    start();
    ASSERT_TRUE(m_harness->app().window("main"));
    m_site.release_bodies();

    auto installed = [&] {
        auto const record =
            games::read_installed(games_dir / "star-jumper" / std::string(games::INSTALL_RECORD));
        return record && record->version == "1.1.0";
    };
    // Waits up to about 30 s, polling every 10 ms, for the install record to name 1.1.0.
    for (int i = 0; i < 3000 && !installed(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(installed()) << "the saved download was not restored and installed";

    auto const requests = m_site.requests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [&](testing::FakeRequest const& r) {
        return r.path == package_path && r.header("Range").has_value();
    })) << "no range request: the local build was not tried";

    auto const history = m_taskbar->history();
    EXPECT_TRUE(std::any_of(history.begin(), history.end(), [](platform::TaskbarProgress const& p) {
        return p.state != platform::TaskbarState::none;
    })) << "the taskbar never showed the download";
    ASSERT_FALSE(history.empty());
    // Once the download is done, the taskbar's last state is cleared: it is polled for up to about
    // 5 s until it reads none, then checked to be none with progress 0.
    for (int i = 0; i < 500 && m_taskbar->history().back().state != platform::TaskbarState::none; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(m_taskbar->history().back(), (platform::TaskbarProgress{platform::TaskbarState::none, 0}));
}

} // namespace
} // namespace quorvel::app
