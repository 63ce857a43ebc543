#pragma once

// The application's own windows: the main window's attributes and handlers, and the link policy's actions.
// Handlers run on the main thread.

#include "base/guarded.hpp"
#include "shell/types.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace quorvel::shell {
class App;
}

namespace quorvel::app {

inline constexpr std::string_view MAIN_WINDOW = "main";
inline constexpr std::string_view SETTINGS_WINDOW = "app-settings";

// Which of a page's actions may open the default browser. Only one the user made opens it (the web view
// says so): a script acting alone, a frame's load or a form sent by script opens nothing. Each real input of
// the user opens it at most once, and each window at most once a second, so that a click handler that fires
// fifty synthetic clicks opens one page. Placed as shared state by start-up; any thread (the window handlers
// call it on the main thread), its lock guarding only its own record.
class BrowserLaunches {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds SPACING{1};

    // `now`: null for the steady clock.
    explicit BrowserLaunches(Clock now = {});

    // Whether `action` in the window `label` may open the browser now; a yes is counted against the window.
    bool admit(std::string_view label, shell::UserAction const& action);

  private:
    struct Launch {
        std::uint64_t input;
        std::chrono::steady_clock::time_point at;
    };
    Clock const m_now;
    Guarded<std::map<std::string, Launch, std::less<>>> m_last;
};

// Opens a link that leaves the window `label` in the default browser (our own pages re-targeted onto the
// site), when BrowserLaunches admits the user's action. Never fails and never waits: the opener runs on the
// blocking pool, so that no burst of launches holds a worker.
void open_in_browser(shell::App& app, std::string_view label, shell::NavigationRequest const& request);

// Navigation handlers of "main" and "app-settings"; both load the Windows host form of our pages from our
// own scheme instead.
bool main_window_navigation(shell::App& app, shell::NavigationRequest const& request);
bool settings_window_navigation(shell::App& app, shell::NavigationRequest const& request);
// The new-window handler of both: no window is ever made; the link may open in the browser.
shell::NewWindowDecision open_new_window_in_browser(shell::App& app, std::string_view label,
                                                    shell::NavigationRequest const& request);

void close_settings_window(shell::App& app);
void close_settings_on_main_close(shell::App& app, shell::WindowEventKind kind);

shell::WindowOptions main_window_options(shell::App& app, std::string start_url);

} // namespace quorvel::app
