#pragma once

// Starting with the computer: what "startup_get" and "startup_set" answer, read from the launch-at-login
// service (whether the program starts at sign-in) and "startup.json" (whether it then starts minimised).
// Worker threads: the service and the file are used directly, blocking.

#include "apps/desktop/app/startup_record.hpp"
#include "base/result.hpp"

#include <filesystem>

namespace quorvel::shell {
class App;
}

namespace quorvel::app {

// "startup.json" in the application's roaming data folder, or the folder service's error.
Result<std::filesystem::path> startup_file_path(shell::App& app);
// The record's `minimized`; false when the folder is unknown or the record is missing or unreadable.
bool read_startup_minimized(shell::App& app);
// `enabled` as the service says now (false when it can't say), `minimized` as the record says.
Startup startup_state(shell::App& app);

} // namespace quorvel::app
