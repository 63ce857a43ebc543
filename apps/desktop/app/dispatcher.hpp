#pragma once

// The application's command dispatcher: the shell hands it every call not addressed to a plug-in, after the
// access check. It matches the whole name, exact bytes, against the command table and starts the command as
// a task on the run time's workers; it keeps nothing and runs no body itself. Main thread.

#include "shell/responders.hpp"

namespace quorvel::shell {
class App;
}

namespace quorvel::app {

// True when it started a command, false when the name is none of the application's.
bool invoke_handler(shell::App& app, shell::Invocation& invocation);

} // namespace quorvel::app
