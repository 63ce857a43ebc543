#pragma once

// Process start-up: settles the site's base URL, has the generated configuration built, registers the
// plug-ins, URL schemes, shared state, command dispatcher and setup step, and runs the event loop until the
// process ends. Main thread.

#include "apps/desktop/remote/remote.hpp"
#include "shell/builder.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::config {
struct AppContext;
}
namespace quorvel::platform {
class Taskbar;
class Autostart;
class Disks;
class Notifications;
class Opener;
class UpdaterService;
} // namespace quorvel::platform

namespace quorvel::app {

// What the application is put together from: the generated configuration, the site connection, the
// desktop services and the process's arguments. Tests hand in fakes for the services.
struct AppParts {
    std::shared_ptr<config::AppContext> context;
    std::shared_ptr<remote::Remote> remote;
    std::shared_ptr<platform::Opener> opener;
    std::shared_ptr<platform::UpdaterService> updater;
    std::shared_ptr<platform::Autostart> autostart;
    std::shared_ptr<platform::Disks> disks;
    std::shared_ptr<platform::Taskbar> taskbar; // may be null: no taskbar progress
    // May be null: the editor's plug-in places the desktop's own when it first needs one.
    std::shared_ptr<platform::Notifications> notifications;
    std::vector<std::string> args;
    // The clock that spaces the browser's launches; null: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> launch_clock;
};

// The plug-ins, schemes, dispatcher and setup step, with the shared state placed before setup runs.
shell::Builder app_builder(AppParts parts);
shell::ShellConfig app_shell_config(std::shared_ptr<config::AppContext const> context);

// The body of main(); gives the exit code. Fatal start-up failures end the process with code 101.
int app_main(int argc, char** argv);

} // namespace quorvel::app
