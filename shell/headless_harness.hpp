#pragma once

// Drives an App on the headless backend, for tests of the shell and of everything built on it.
//
// The harness builds the App from a Builder (plug-ins, schemes, dispatcher, setup) and a ShellConfig; its
// main thread is the backend's own. Every driver call goes through the same pipelines a real window uses:
// invocations get their window label and page URL from the window record and pass the access check; scheme
// requests reach the registered handlers. Methods may be called from the test's thread (not from the App's
// main thread, which they wait for).

#include "base/result.hpp"
#include "shell/backends/headless/headless_backend.hpp"
#include "shell/builder.hpp"
#include "shell/window.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::shell {

class HeadlessHarness {
  public:
    static Result<std::unique_ptr<HeadlessHarness>> create(Builder builder, ShellConfig config);
    ~HeadlessHarness();

    App& app() { return *m_app; }

    Result<std::shared_ptr<Window>> open_window(WindowOptions options);

    // A call from the page shown in the window now.
    std::future<Outcome> invoke(std::string const& window_label, std::string const& command_key,
                                Json args = Json::object());
    // A call from a page at `page_url` in that window: the window's record moves to that page first.
    std::future<Outcome> invoke(std::string const& window_label, std::string const& page_url,
                                std::string const& command_key, Json args);
    // Waits for a call's answer (a test's guard against a hang: 10 s).
    static Outcome await(std::future<Outcome> future);

    // A request of a page for `url`; the scheme is the URL's.
    std::future<SchemeResponse> request(std::string const& url, SchemeRequest request = {});
    static SchemeResponse await(std::future<SchemeResponse> future);

    // A navigation of the window's page, made by the user when `action` says so: true when the window's
    // handler allowed it (the record then shows it).
    bool navigate(std::string const& label, std::string const& url, UserAction action = {});
    // A page's request of a new window; nothing when the window does not exist.
    std::optional<NewWindowDecision> request_new_window(std::string const& label, std::string const& url,
                                                        UserAction action = {});
    // A download the page started: the handler's destination, or nothing when it was cancelled.
    std::optional<std::filesystem::path> download(std::string const& label, std::string const& url,
                                                  std::filesystem::path proposed, bool succeeds);
    // The user's close button.
    void close(std::string const& label);

    // Every event sent to the window, in order, whether or not its page listens (a real window hands an
    // event only to a page that listens for it). Kept after the window is closed.
    std::vector<EmittedEvent> events(std::string const& label);
    std::vector<TaskbarProgress> taskbar(std::string const& label);
    std::vector<std::string> new_window_requests(std::string const& label);
    std::vector<std::string> closed_windows();

    // Waits for the event loop to end (the last window closed, or App::exit); its exit code, or nothing.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Runs `fn` on the main thread and waits for it.
    void on_main(std::function<void()> fn);

  private:
    explicit HeadlessHarness(std::shared_ptr<App> app);
    detail::HeadlessBackend& backend();

    std::shared_ptr<App> m_app;
};

} // namespace quorvel::shell
