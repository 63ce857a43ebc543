#pragma once

// The update commands' work ("update_check" and "update_install" are declared with the other command bodies
// in app_commands.hpp): finding a newer release through the updater service, and the two records the pages
// receive. Worker threads; every call checks afresh and keeps nothing, and none holds its thread while the
// update server answers.

#include "base/json_fwd.hpp"
#include "base/result.hpp"
#include "platform/updater.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::shell {
class App;
}

namespace quorvel::app {

// Every failed check begins so; a second sentence says why (the server doesn't answer, its answer can't be
// read, ...), so that a person can tell a server that is down from one that answers wrongly.
inline constexpr std::string_view UPDATE_CHECK_FAILED = "Quorvel can't check for updates right now.";

// The answer of "update_check" when a newer release is offered.
struct UpdateInfo {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
};

// The payload of "update-download": the bytes received so far in this install and the declared length.
struct UpdateProgress {
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
};

// The records as pages receive them (compact JSON, keys in this order).
Json serialize_update_info(UpdateInfo const& info);
Json serialize_update_progress(UpdateProgress const& progress);

// A newer release, and the updater that found it and can install it.
struct Update {
    platform::Updater updater;
    platform::Release release;
};

// Once the new program is in place, a failure to start it is no failed install: the page is told so, and
// the cause follows.
inline constexpr std::string_view UPDATE_INSTALLED_NOT_STARTED =
    "The update is installed. Start Quorvel again to use the new version";

// What the updater service of this process is built from: the AppImage it runs from ($APPIMAGE, believed
// only when $APPDIR is a mount of its own that holds the executable that runs), the restart by exec with the
// process's arguments `args`, the user agent. Reads the environment.
// `before_restart` runs on the restarting thread right before the new version takes this process's place
// (saving what must outlive the process: the session cookies).
platform::UpdaterService::Options updater_options(std::vector<std::string> args,
                                                  std::function<void()> before_restart = {});

// The updater service of this process, built from `updater_options`. A failure to build its HTTP client
// ends the process with exit code 101. Main thread, before the run time starts.
std::shared_ptr<platform::UpdaterService> updater_service(std::vector<std::string> args,
                                                          std::function<void()> before_restart = {});

// Asks the site's update endpoint (on `Remote`'s base URL) whether a release newer than this version
// exists. `done` runs once, on a worker; nothing waits meanwhile.
void find_update(shell::App& app, std::function<void(Result<std::optional<Update>>)> done);

} // namespace quorvel::app
