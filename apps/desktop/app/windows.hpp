#pragma once

// The application's own windows: the main window's attributes and handlers, and the link policy's actions.
// Handlers run on the main thread.

#include "shell/types.hpp"

#include <string>
#include <string_view>

namespace quorvel::shell {
class App;
}

namespace quorvel::app {

inline constexpr std::string_view MAIN_WINDOW = "main";
inline constexpr std::string_view SETTINGS_WINDOW = "app-settings";

// Opens a link that leaves the application's windows in the default browser (our own pages re-targeted onto
// the site). Never fails and never waits: the opener runs on a worker.
void open_in_browser(shell::App& app, std::string const& url);

// Navigation handlers of "main" and "app-settings"; both load the Windows host form of our pages from our
// own scheme instead.
bool main_window_navigation(shell::App& app, std::string const& url);
bool settings_window_navigation(shell::App& app, std::string const& url);
shell::NewWindowDecision open_new_window_in_browser(shell::App& app, std::string const& url);

void close_settings_window(shell::App& app);
void close_settings_on_main_close(shell::App& app, shell::WindowEventKind kind);

shell::WindowOptions main_window_options(shell::App& app, std::string start_url);

} // namespace quorvel::app
