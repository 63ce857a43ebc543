#pragma once

// The setup step: run once on the main thread when the event loop is ready, before any window exists. It
// builds the state that needs the data folders, puts back the saved downloads and opens the main window.

#include "base/result.hpp"

#include <string>
#include <vector>

namespace quorvel::shell {
class App;
}

namespace quorvel::app {

// `args` are the process's command-line arguments, the program's own path included.
Result<void> setup_app(shell::App& app, std::vector<std::string> const& args);

// Whether the arguments hold exactly "--at-login".
bool started_at_login(std::vector<std::string> const& args);

} // namespace quorvel::app
