#pragma once

// The ORX plug-in: the native half of the editor integration, registered with the shell as "orx" so that
// pages call its commands as "plugin:orx|{name}". It places its `State` at setup, starts its ten commands as
// tasks, stops a game window's editor when the window is destroyed and every editor at exit, and saves the
// downloads of game windows into the user's downloads folder.
//
// It uses the application's opener, dialog and notification services (platform::Opener, platform::Dialogs,
// platform::Notifications, placed as shared state by the application). Where the application placed no
// dialog or notification service by the time one is first needed, the desktop's own is placed then.

#include "shell/app.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::platform {
class Dialogs;
class Notifications;
} // namespace quorvel::platform

namespace quorvel::orx {

shell::Plugin orx_init(std::optional<std::filesystem::path> component_folder);

// The plug-in's parts, main thread.
void orx_setup(shell::App& app, std::optional<std::filesystem::path> const& component_folder);
bool orx_invoke_handler(shell::App& app, shell::Invocation& invocation);
void orx_on_event(shell::App& app, shell::RunEvent const& event);
bool orx_download_handler(shell::App& app, std::filesystem::path const& downloads_dir,
                          shell::DownloadEvent& event);

// The application's dialog and notification services, placing the desktop's own when there is none. Any
// thread.
std::shared_ptr<platform::Dialogs> dialogs_service(shell::App& app);
std::shared_ptr<platform::Notifications> notifications_service(shell::App& app);

// `name` in `folder` when nothing of that name is there, else the first free "stem (n)ext".
std::filesystem::path unique_file_path(std::filesystem::path const& folder, std::string const& name);
// The file name a download is saved under: the proposed one, else the URL path's last segment, else
// "download".
std::string download_file_name(std::filesystem::path const& proposed, std::string const& url);

} // namespace quorvel::orx
