// Real windows: frames of other sites, the folders WebKit writes to, window icons, and the end signals.

#include "tests/e2e/real_shell.hpp"

#include "base/json.hpp"
#include "platform/dialogs.hpp"
#include "shell/window.hpp"
#include "testing/fake_site.hpp"
#include "testing/service_skip.hpp"
#include "testing/temp_dir.hpp"
#include "tests/e2e/program_run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quorvel::e2e {
namespace {

using shell::App;
using shell::Invocation;
using shell::SchemeRequest;
using shell::SchemeResponse;

// A 16 by 16 RGBA PNG.
constexpr unsigned char ICON_PNG[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x10, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0xf3, 0xff, 0x61, 0x00,
    0x00, 0x00, 0x19, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xef, 0xa0, 0xf0, 0x9f, 0x12, 0xcc,
    0x30, 0x6a, 0xc0, 0xa8, 0x01, 0xa3, 0x06, 0x0c, 0x17, 0x03, 0x00, 0x4c, 0x31, 0x5e, 0x1f, 0x08, 0xb5,
    0x3e, 0xa2, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// The top page embeds a widget of another site, which tells the page it loaded; the page keeps something in
// its storage, reports, and then tries to leave for that site itself.
std::string top_page(std::string const& site) {
    // The site URL is spliced into both the iframe source and the later location change. The
    // report is awaited before the page tries to leave, so the test sees the report before that
    // navigation is put to the policy.
    return R"(<!doctype html><html><head><meta charset="utf-8"><title>frames-check</title></head><body>
<iframe src=")" +
           site + R"(/widget"></iframe>
<script>
localStorage.setItem('kept', 'yes');
window.addEventListener('message', async (e) => {
  await window.quorvel.core.invoke('report', { frame: String(e.data), origin: e.origin });
  location.href = ')" +
           site + R"(/away';
});
</script></body></html>)";
}

// Reports the type of window.quorvel as seen inside the frame; the test expects "widget
// undefined", meaning the page object is absent in the other site's frame.
constexpr char const* WIDGET = R"(<!doctype html><html><body><script>
parent.postMessage('widget ' + (typeof window.quorvel), '*');
</script></body></html>)";

// Every file or folder below `root`, relative to it.
std::vector<std::string> entries_below(std::filesystem::path const& root) {
    std::vector<std::string> out;
    std::error_code ec;
    // The error-code form of the iterator stops at the first error and returns what was gathered
    // so far; a missing root gives an empty list.
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        out.push_back(std::filesystem::relative(it->path(), root).string());
    return out;
}

// Runs the command through the shell and reads until fread returns 0. A failed popen gives an
// empty string, and the exit status from pclose is not looked at.
std::string command_output(std::string const& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

TEST(RealWindow, FramesOfOtherSitesLoadOnlyTheTopFrameMeetsThePolicyAndWebKitKeepsToOurFolders) {
    testing::TempDir dir;
    auto const data_home = dir.path() / "data";
    auto const cache_home = dir.path() / "cache";
    // The XDG variables set next point WebKit's default data and cache locations into the
    // temporary folder, so the walk at the end can see everything written; they are set before
    // RealShell::create.
    std::filesystem::create_directories(data_home);
    std::filesystem::create_directories(cache_home);
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", cache_home.c_str(), 1);
    // The graphics driver's shader cache is neither ours nor WebKit's.
    ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    // Only this icon is written; the second path given to set_window_icons never exists, so the
    // window must still end up with the first one.
    auto const icon = dir.path() / "icons" / "16x16.png";
    testing::write_test_file(icon,
                             std::string_view(reinterpret_cast<char const*>(ICON_PNG), sizeof ICON_PNG));

    testing::FakeSite site;
    site.add_static("/widget", WIDGET, {{"Content-Type", "text/html"}, {"Cache-Control", "max-age=3600"}});
    site.add_static("/away", "<html>away</html>", {{"Content-Type", "text/html"}});

    std::vector<std::string> navigations;
    std::vector<Json> reports;
    shell::Builder builder;
    builder.runtime_options(2, 1);
    std::string const page = top_page(site.url());
    // Every request to the scheme gets the same top page.
    builder.scheme("e2e", [&](App&, SchemeRequest const&) -> SchemeResponse {
        return {200, {{"Content-Type", "text/html; charset=utf-8"}}, page};
    });
    // The command name is not checked, so any call from the page counts as a report.
    builder.invoke_handler([&](App&, Invocation& call) {
        reports.push_back(call.args);
        call.responder.resolve(nullptr);
        return true;
    });
    shell::ShellConfig config;
    config.identifier = "test.frames";
    config.page_object = "quorvel";
    auto real = RealShell::create(std::move(builder), std::move(config));
    if (!real)
        QV_SKIP_WITHOUT_SERVICE() << real.error().message();
    auto& app = (*real)->app();
    app.set_window_icons({icon, dir.path() / "icons" / "missing.png"});

    shell::WindowOptions options;
    options.label = "main";
    options.url = "e2e://localhost/";
    options.title = "frames-check";
    options.on_navigation = [&](std::string const& url) {
        navigations.push_back(url);
        return url.starts_with("e2e://");
    };
    auto window = app.build_window(options);
    ASSERT_TRUE(window) << window.error().message();

    // The first report is the widget's message, passed on by the top page.
    ASSERT_TRUE((*real)->run_until([&] { return !reports.empty(); })) << "the widget did not load";
    EXPECT_EQ(reports[0]["frame"], "widget undefined");
    EXPECT_EQ(reports[0]["origin"], site.url());
    // The top frame's own attempt to leave meets the policy and is refused.
    std::string const away = site.url() + "/away";
    // First waits until the top frame's own attempt to leave has reached the policy, then pumps
    // another 300 ms with a predicate that never holds, so any later navigation has time to arrive
    // before the checks; that call's result is ignored.
    ASSERT_TRUE((*real)->run_until(
        [&] { return std::find(navigations.begin(), navigations.end(), away) != navigations.end(); }));
    (*real)->run_until([] { return false; }, std::chrono::milliseconds(300));
    // The widget's own load never came to the policy, which is asked only for the top frame.
    EXPECT_THAT(navigations, ::testing::Not(::testing::Contains(site.url() + "/widget")));
    EXPECT_EQ((*window)->url(), "e2e://localhost/");

    // The window shows the icon that exists.
    auto const icon_property = command_output("xprop -name frames-check _NET_WM_ICON 2>&1");
    EXPECT_THAT(icon_property, ::testing::HasSubstr("_NET_WM_ICON(CARDINAL)")) << icon_property;
    EXPECT_THAT(icon_property, ::testing::HasSubstr("16 x 16")) << icon_property;

    ASSERT_TRUE((*window)->close());
    ASSERT_TRUE((*real)->run_until([&] { return app.window_labels().empty(); }));
    // The shell is destroyed before the folders are walked.
    real->reset();

    // WebKit wrote its website data and cache inside the application's folders only.
    for (auto const& home : {data_home, cache_home}) {
        SCOPED_TRACE(home.string());
        auto const entries = entries_below(home);
        // Each folder must hold something, and every path below it must start with the
        // identifier's folder.
        EXPECT_FALSE(entries.empty());
        for (auto const& entry : entries)
            EXPECT_TRUE(entry.starts_with("test.frames")) << entry;
    }
    EXPECT_TRUE(std::filesystem::exists(cache_home / "test.frames" / "webkit"));
    EXPECT_TRUE(std::filesystem::exists(data_home / "test.frames" / "webkit"));
    ::unsetenv("MESA_SHADER_CACHE_DISABLE");
}

// The dialog on screen with this title, if any.
GtkWindow* shown_dialog(std::string const& title) {
    // Walks all toplevels, and if several visible windows share the title the last one in the list
    // wins. Only the list is freed here; the windows in it are not owned by this function.
    GList* toplevels = gtk_window_list_toplevels();
    GtkWindow* shown = nullptr;
    for (GList* it = toplevels; it; it = it->next) {
        auto* window = GTK_WINDOW(it->data);
        if (gtk_widget_get_visible(GTK_WIDGET(window)) && gtk_window_get_title(window) &&
            title == gtk_window_get_title(window))
            shown = window;
    }
    g_list_free(toplevels);
    return shown;
}

bool dialog_shown(std::string const& title) {
    return shown_dialog(title) != nullptr;
}

// The window manager's close button: a delete event on the window's toplevel.
void press_close(shell::Window& window) {
    // gdk_event_free drops the reference taken with g_object_ref here; send_event marks the delete
    // event as one that was sent rather than made by the window system.
    auto* widget = static_cast<GtkWidget*>(window.native_toplevel());
    ASSERT_NE(widget, nullptr);
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
    event->any.send_event = TRUE;
    gtk_main_do_event(event);
    gdk_event_free(event);
}

// Reports its path once on load, which tells the test the window is ready; on an "ask-info" event
// it asks app_info and reports which window the answer named.
constexpr char const* ASKING_PAGE = R"(<!doctype html><html><body><script>
window.quorvel.event.listen('ask-info', async () => {
  await window.quorvel.core.invoke('report', { info: await window.quorvel.core.invoke('app_info') });
});
window.quorvel.core.invoke('report', { ready: location.pathname });
</script></body></html>)";

TEST(RealWindow, ADialogBelongsToItsWindowOnlyAndEndsWithIt) {
    testing::TempDir dir;
    std::vector<Json> reports;
    shell::Builder builder;
    builder.runtime_options(2, 1);
    builder.scheme("e2e", [](App&, SchemeRequest const&) -> SchemeResponse {
        return {200, {{"Content-Type", "text/html; charset=utf-8"}}, std::string(ASKING_PAGE)};
    });
    // app_info answers with the label of the calling window; every other command is kept as a
    // report.
    builder.invoke_handler([&](App&, Invocation& call) {
        if (call.command == "app_info")
            call.responder.resolve(Json{{"window", call.window_label}});
        else {
            reports.push_back(call.args);
            call.responder.resolve(nullptr);
        }
        return true;
    });
    shell::ShellConfig config;
    config.identifier = "test.dialogs";
    config.page_object = "quorvel";
    // The data and cache folders are given in the config, so no environment variables are needed
    // here.
    config.data_dir = dir.path() / "data";
    config.cache_dir = dir.path() / "cache";
    auto real = RealShell::create(std::move(builder), std::move(config));
    if (!real)
        QV_SKIP_WITHOUT_SERVICE() << real.error().message();
    auto& app = (*real)->app();
    // The dialogs get a way to post work to the main thread and a way to turn a window label into
    // its native toplevel; a missing window gives null.
    platform::GtkDialogs dialogs([&app](std::function<void()> task) { app.post_main(std::move(task)); },
                                 [&app](std::string const& label) -> void* {
                                     auto const window = app.window(label);
                                     return window ? window->native_toplevel() : nullptr;
                                 });

    struct Case {
        char const* name;
        std::function<bool()> show; // gives true when the dialog answered "cancelled"
        char const* title;
    };
    Case const cases[] = {
        {"folder chooser",
         [&] {
             auto chosen = dialogs.pick_folder("launcher", "Pick a folder for the check");
             // Counts as cancelled only when the call returned a result that holds no folder.
             return chosen && !*chosen;
         },
         "Pick a folder for the check"},
        {"question",
         [&] {
             return !dialogs.ask("launcher", {"Trust the check?", "A question.", "Trust", "Cancel"});
         },
         "Trust the check?"},
    };
    // Keeps the loop going while the windows under test come and go.
    shell::WindowOptions keeper;
    keeper.label = "keeper";
    keeper.url = "about:blank";
    ASSERT_TRUE(app.build_window(keeper));
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing per case keeps the counts of 2 and 3 below valid for each case.
        reports.clear();
        for (char const* label : {"main", "launcher"}) {
            shell::WindowOptions options;
            options.label = label;
            options.url = std::string("e2e://localhost/") + label;
            options.title = label;
            ASSERT_TRUE(app.build_window(options));
        }
        // One "ready" report from each of the two windows.
        ASSERT_TRUE((*real)->run_until([&] { return reports.size() == 2; }));

        std::atomic<bool> answered{false};
        bool cancelled = false;
        // show blocks until the dialog is answered, so it runs on its own thread while this thread
        // keeps the loop going. answered is atomic because the main thread polls it; cancelled is
        // read only after join.
        std::thread asking([&] {
            cancelled = c.show();
            answered = true;
        });
        ASSERT_TRUE((*real)->run_until([&] { return dialog_shown(c.title); })) << "the dialog never showed";
        // It stands over its own window, which the window manager keeps it with.
        EXPECT_EQ(static_cast<void*>(gtk_window_get_transient_for(shown_dialog(c.title))),
                  app.window("launcher")->native_toplevel());

        // The other window still works and closes, although the dialog is modal.
        app.emit_to("main", "ask-info", nullptr);
        // The third report is the main window's app_info round trip, made while the dialog is
        // still up.
        ASSERT_TRUE((*real)->run_until([&] { return reports.size() == 3; }));
        EXPECT_EQ(reports[2]["info"]["window"], "main");
        press_close(*app.window("main"));
        ASSERT_TRUE((*real)->run_until([&] { return !app.window("main"); }))
            << "the main window ignored its close";
        // Closing the other window must not answer the dialog.
        EXPECT_FALSE(answered.load());

        // Its own window closing answers it as cancelled, and takes it away.
        ASSERT_TRUE(app.window("launcher")->close());
        ASSERT_TRUE((*real)->run_until([&] { return answered.load(); }));
        asking.join();
        EXPECT_TRUE(cancelled);
        ASSERT_TRUE((*real)->run_until([&] { return !dialog_shown(c.title); }));
    }
}

// With end_on_signals set, the test sends SIGTERM to its own process and expects the shell to
// handle it instead of dying. The watcher plugin records whether its exiting event ran on the main
// thread, and the exit hook records that it ran.
TEST(RealWindow, AnEndSignalRunsTheExitHooksOnTheMainLoop) {
    testing::TempDir dir;
    std::vector<std::string> ended;
    shell::Builder builder;
    builder.runtime_options(2, 1);
    builder.scheme("e2e", [](App&, SchemeRequest const&) -> SchemeResponse {
        return {200, {{"Content-Type", "text/html"}}, std::string("<html>idle</html>")};
    });
    shell::Plugin watcher;
    watcher.name = "watcher";
    watcher.on_event = [&](App& app, shell::RunEvent const& event) {
        if (event.kind == shell::RunEvent::Kind::exiting)
            ended.push_back(app.on_main_thread() ? "exiting on main" : "exiting elsewhere");
    };
    builder.plugin(std::move(watcher));
    builder.on_exit([&](App&) { ended.push_back("exit hook"); });
    shell::ShellConfig config;
    config.identifier = "test.signals";
    config.data_dir = dir.path() / "data";
    config.cache_dir = dir.path() / "cache";
    config.end_on_signals = true;
    auto real = RealShell::create(std::move(builder), std::move(config));
    if (!real)
        QV_SKIP_WITHOUT_SERVICE() << real.error().message();
    shell::WindowOptions options;
    options.label = "main";
    options.url = "e2e://localhost/";
    ASSERT_TRUE((*real)->app().build_window(options));

    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE((*real)->run_until([&] { return ended.size() == 2; }));
    // The plugin's exiting event comes before the exit hook.
    EXPECT_THAT(ended, ::testing::ElementsAre("exiting on main", "exit hook"));
    // The end signals have their default action again: a second one would end the process at once.
    struct sigaction action {};
    ::sigaction(SIGTERM, nullptr, &action);
    EXPECT_EQ(action.sa_handler, SIG_DFL);
}

#ifdef QV_QUORVEL_PROGRAM
// The program itself: started against a fake site and sent SIGTERM once its page talks to the site, it ends
// through its orderly path with exit code 0.
TEST(RealProgram, SigtermEndsQuorvelTheOrderlyWayWithExitCodeZero) {
    testing::TempDir dir;
    testing::FakeSite site;
    // Both routes answer with empty JSON data, which is all the program needs to start talking to
    // the site.
    site.add_static("/api/me", "null", {{"Content-Type", "application/json"}});
    site.add_static("/api/games", "[]", {{"Content-Type", "application/json"}});
    auto const log = dir.path() / "stderr.txt";
    pid_t const child =
        start_program(QV_QUORVEL_PROGRAM,
                      {.site_url = site.url(), .hub = QV_E2E_HUB, .folders = dir.path(), .error_log = log});
    ASSERT_GT(child, 0);
    // The result is kept and checked only after the child is dealt with, so a failure here still
    // ends the child.
    bool const talked = site.wait_for_requests(1, std::chrono::seconds(60));
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    int status = 0;
    pid_t ended = 0;
    // 600 polls 100 ms apart give 60 seconds; with WNOHANG, waitpid returns 0 while the child
    // still runs.
    for (int i = 0; i < 600 && ended == 0; ++i) { // did not hang: 60 s at most
        ended = ::waitpid(child, &status, WNOHANG);
        if (ended == 0)
            ::usleep(100'000);
    }
    // The child is killed and reaped before failing, so no process outlives the test.
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "Quorvel did not end after SIGTERM";
    }
    EXPECT_TRUE(talked) << "the Hub never reached the site";
    // WTERMSIG is only meaningful when WIFEXITED is false, which is the only case in which the
    // message is printed.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The log path is single-quoted for the shell and comes from the temporary folder.
    auto const text = command_output("cat '" + log.string() + "'");
    EXPECT_THAT(text, ::testing::HasSubstr("Quitting on signal TERM")) << text;
}
#endif

} // namespace
} // namespace quorvel::e2e
