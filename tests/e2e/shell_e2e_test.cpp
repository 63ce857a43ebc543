/*
 * Runs one end-to-end check of a real shell window, driven by the scripts of the page it loads.
 * The test gives the builder an "e2e" scheme handler, a command handler and an access check, opens
 * a window on the scheme's root page, and pumps the main loop until the page reports "done". Each
 * check sends its result through the "report" command into the shared Seen record, and the test
 * asserts on that record afterwards. Handlers and config must go into the builder before
 * RealShell::create, the window is built after it, and closing the window last lets the loop end.
 */
#include "tests/e2e/real_shell.hpp"

#include "base/json.hpp"
#include "shell/window.hpp"
#include "testing/service_skip.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <unistd.h>

namespace quorvel::e2e {
namespace {

using shell::App;
using shell::Invocation;
using shell::SchemeRequest;
using shell::SchemeResponse;

// Outcome of one named check as the page sent it; ok stays false unless the page said otherwise.
struct Report {
    bool ok = false;
    std::string detail;
};

// Everything the handlers saw; touched only on the main thread (the test's thread).
struct Seen {
    // Keyed by check name; a second report under the same name overwrites the first.
    std::map<std::string, Report> reports;
    std::vector<std::string> navigations;
    std::vector<std::string> new_windows;
    // Holds the page URL of each echo call, which lets the test tell the top page's call from one
    // made inside a frame.
    std::vector<std::string> echo_calls;
    std::string posted_body;
    std::optional<std::string> posted_header;
    std::vector<std::string> window_events;
};

TEST(RealWindow, ThePageReachesCommandsEventsAndSchemesAndFramesDoNot) {
    Seen seen;
    // The process id in the name keeps parallel runs of the test binary from sharing the file.
    auto range_file =
        std::filesystem::temp_directory_path() / ("shell-e2e-range-" + std::to_string(::getpid()));
    std::ofstream(range_file) << "0123456789abcdefghij";

    shell::Builder builder;
    builder.runtime_options(2, 1);
    auto files = RealShell::serve_folder(QV_SHELL_PAGES);
    // Three fixed routes are answered here, and every other URL falls through to the folder
    // server.
    builder.scheme("e2e", [&](App& app, SchemeRequest const& request) -> SchemeResponse {
        if (request.url == "e2e://localhost/echo-body") {
            seen.posted_body = request.body;
            seen.posted_header = request.header("x-check");
            // The body goes back unchanged, so the page can compare it; the test separately checks
            // that 300000 bytes arrived.
            return {200, {{"Content-Type", "application/octet-stream"}}, request.body};
        }
        if (request.url == "e2e://localhost/teapot")
            return {418,
                    {{"Content-Type", "text/plain"}, {"X-Reason", "short and stout"}},
                    std::string("teapot")};
        if (request.url == "e2e://localhost/range")
            return {206, {{"Content-Type", "text/plain"}}, *shell::FileRange::open(range_file, 5, 10)};
        return files(app, request);
    });
    // Returning true marks a command as handled; any other command gets false and is left to the
    // shell.
    builder.invoke_handler([&](App& app, Invocation& call) {
        if (call.command == "report") {
            seen.reports[call.args["name"].get<std::string>()] = {call.args["ok"].get<bool>(),
                                                                  call.args["detail"].get<std::string>()};
            // Resolving with null lets the page's await finish before it moves on.
            call.responder.resolve(nullptr);
            return true;
        }
        if (call.command == "echo") {
            seen.echo_calls.push_back(call.page_url);
            // echo_calls is filled before the move, while still on the main thread; the moved
            // invocation then resolves from a worker thread.
            app.post_worker([call = std::move(call)]() mutable { call.responder.resolve(call.args); });
            return true;
        }
        if (call.command == "send_ping") {
            (void)app.emit_to(call.window_label, "ping", Json{{"n", 7}});
            call.responder.resolve(nullptr);
            return true;
        }
        return false;
    });

    shell::ShellConfig config;
    config.identifier = "test.e2e";
    config.page_object = "quorvel";
    config.access_check = [](shell::App&, std::string_view key, std::string_view window, std::string_view,
                             std::string_view url) -> std::optional<std::string> {
        if (key == "forbidden" || window != "main" || !url.starts_with("e2e://localhost/"))
            return "Command " + std::string(key) + " not allowed by ACL";
        return std::nullopt;
    };

    auto real = RealShell::create(std::move(builder), std::move(config));
    // Without the services a real window needs, the test is skipped rather than failed.
    if (!real)
        QV_SKIP_WITHOUT_SERVICE() << real.error().message();
    auto& app = (*real)->app();

    shell::WindowOptions options;
    options.label = "main";
    options.url = "e2e://localhost/";
    options.title = "Shell checks";
    options.min_width = 400;
    options.min_height = 300;
    options.on_navigation = [&](std::string const& url) {
        seen.navigations.push_back(url);
        return url.starts_with("e2e://");
    };
    // A script's window opens nothing and says that no user asked for it.
    options.on_new_window = [&](shell::NavigationRequest const& request) {
        seen.new_windows.push_back(request.url + (request.action.gesture ? " (by the user)" : ""));
        return shell::NewWindowDecision::deny;
    };
    // Only the two closing kinds are kept, so other window events cannot upset the final exact
    // list.
    options.on_event = [&](shell::Window&, shell::WindowEventKind kind) {
        if (kind == shell::WindowEventKind::close_requested || kind == shell::WindowEventKind::destroyed)
            seen.window_events.push_back(shell::to_string(kind));
    };
    auto window = app.build_window(options);
    ASSERT_TRUE(window) << window.error().message();

    // run_until pumps the main loop until the predicate holds; "done" is the page's last report.
    ASSERT_TRUE((*real)->run_until([&] { return seen.reports.contains("done"); }))
        << "the page did not finish";
    for (auto const* name :
         {"echo", "refused", "unknown", "event", "post", "status", "range", "open", "frame"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(seen.reports.contains(name));
        EXPECT_TRUE(seen.reports[name].ok) << seen.reports[name].detail;
    }
    EXPECT_EQ(seen.posted_body.size(), 300000u);
    EXPECT_EQ(seen.posted_header, "yes");
    // The expected entry has no "(by the user)" suffix, so the page's popup must arrive without a
    // user gesture.
    EXPECT_THAT(seen.new_windows, ::testing::ElementsAre("https://example.com/popup"));
    EXPECT_THAT(seen.navigations, ::testing::Contains("e2e://localhost/frame.html"));
    // Only the top page's call arrived; the frame's forged one never reached the dispatcher.
    EXPECT_THAT(seen.echo_calls, ::testing::ElementsAre("e2e://localhost/"));
    // The window is still on the root page because the policy refused every navigation away from
    // it.
    EXPECT_EQ((*window)->url(), "e2e://localhost/");

    // Closing the last window ends the loop.
    ASSERT_TRUE((*window)->close());
    // Closing is asynchronous, so the loop runs until no window label is left.
    ASSERT_TRUE((*real)->run_until([&] { return app.window_labels().empty(); }));
    EXPECT_THAT(seen.window_events, ::testing::ElementsAre("close_requested", "destroyed"));
    std::filesystem::remove(range_file);
}

} // namespace
} // namespace quorvel::e2e
