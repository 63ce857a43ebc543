#pragma once

// The application's own windows: the main window's attributes and handlers, and the link policy's actions.
// Handlers run on the main thread.

#include "shell/browser_launches.hpp"
#include "shell/types.hpp"

#include <string>
#include <string_view>

namespace quorvel::shell {
class App;
}

namespace quorvel::app {

inline constexpr std::string_view MAIN_WINDOW = "main";
inline constexpr std::string_view SETTINGS_WINDOW = "app-settings";

// Placed as shared state by start-up for the application's own windows.
using shell::BrowserLaunches;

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
