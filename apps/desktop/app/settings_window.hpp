#pragma once

// The settings window "app-settings": at most one, opened on the settings pages of our own origin, or
// brought forward and told which section to show. The command "app_settings_open" is declared with the
// others in app_commands.hpp and runs on a worker; the window's handlers run on the main thread.

#include "base/result.hpp"
#include "shell/types.hpp"

#include <optional>
#include <string>

namespace quorvel::shell {
class App;
}

namespace quorvel::app {

// The section when it is one of "about", "downloads", "general" and "storage" (exact case); nothing
// otherwise.
std::optional<std::string> settings_section(std::optional<std::string> const& section);

// "app-settings/" under our origin, with the section as its fragment.
Result<std::string> settings_url(std::optional<std::string> const& section);

shell::WindowOptions settings_window_options(shell::App& app, std::string url);

} // namespace quorvel::app
