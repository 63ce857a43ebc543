#pragma once

// Installing and removing a component: "component_install" asks the site for its build, downloads the
// archive while reporting "component-download" to every window, checks its SHA-256 digest as it streams and
// unpacks it on the blocking pool; "component_remove" deletes the component's folder. Both refuse while the
// editor runs or one of its windows is open, and both respect the list of installations under way in
// `Components`.
//
// An installation holds no thread while it waits for the site: the download is read by a coroutine on the
// workers and only the unpacking runs on the blocking pool. Only one installation per component can be under
// way. Removal and the checks are short blocking file work on a worker.

#include "apps/desktop/components/site_query.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace quorvel::shell {
class App;
}

namespace quorvel::components {

// Progress events are sent at most once per this interval, plus a last one when the download is complete.
inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{150};

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

struct InstallOptions {
    SteadyNow now; // null: the steady clock
};

// Answers the installed version as a JSON string, or fails with the message for the user. Starts on the run
// time and returns at once.
void component_install(shell::App& app, std::string id, Answer answer, InstallOptions options = {});

// Answers null, or fails with the message for the user. Nothing installed counts as removed.
Result<Json> component_remove(shell::App& app, std::string const& id);

// Clears, on the blocking pool, what an interrupted installation or download of the editor component left,
// unless an installation holds its folder. Called once at start-up.
void clear_install_leftovers_at_start(shell::App& app);

// Fails with "Quit ORX first." while a process holds a lock on the editor's "orx.lock", else with "Close
// ORX's windows first." while a game window of the editor ("game-...") or the launcher window is open.
Result<void> check_orx_closed(shell::App& app);

// Whether another process (or another open file of this one) holds a lock on the file: a flock lock or a
// record lock over any part of it. The file is opened for writing without being created or truncated, and
// any lock this takes is released at once. A file that can't be opened holds no lock.
bool is_locked_elsewhere(std::filesystem::path const& file);

} // namespace quorvel::components
