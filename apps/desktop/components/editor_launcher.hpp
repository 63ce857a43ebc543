#pragma once

// Opening the installed editor: "orx_open" starts the component's own program when its record names one,
// else shows the launcher page in the window "orx-launcher" (one at most; a second call brings it forward).
// The command body runs on a worker; window work is handed to the main thread by the shell.

#include "base/json_fwd.hpp"
#include "base/result.hpp"
#include "shell/types.hpp"

#include <filesystem>
#include <string_view>

namespace quorvel::shell {
class App;
}

namespace quorvel::components {

inline constexpr std::string_view LAUNCHER_WINDOW_LABEL = "orx-launcher";

// Answers null, or fails with the message for the user.
Result<Json> orx_open(shell::App& app);

// Starts the program with no arguments, the application's environment and standard streams, in the folder
// that holds it, and lets it live on its own: a session of its own, no guard, nothing of Quorvel's end reaches
// it; a thread of its own waits for it and lets it go. Fails with
// "ORX couldn't start: {cause}".
Result<void> start_component_app(std::filesystem::path const& program);

// Whether the launcher window may go to `url`: only "about" pages and the launcher's own scheme. The Windows
// host form (http://orx-launcher.localhost) is a real network address here, so it is never let in.
bool launcher_window_navigation(std::string_view url);

// The launcher window as "orx_open" builds it.
shell::WindowOptions launcher_window_options();

} // namespace quorvel::components
