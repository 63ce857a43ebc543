#pragma once

// The commands of the editor's pages in game windows: job progress on the window's taskbar button, a desktop
// notification when a job ends, showing a produced file in the file manager, and storing or deleting the
// editor's one secret through the product's command-line program. The secret's value goes only to that
// program's standard input: never to a log, a file, a message or a command line. Worker threads; the secret
// commands block until the program ends, and a notification is answered later from the notification thread.

#include "base/json_fwd.hpp"
#include "base/result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quorvel::shell {
class App;
class Window;
} // namespace quorvel::shell

namespace quorvel::orx {

struct JobProgress {
    bool running = false;
    std::optional<double> fraction;
    bool failed = false;
};

struct JobFinished {
    std::string label;
    bool ok = false;
    std::string message;
};

Result<std::filesystem::path> window_game_dir(shell::App& app, shell::Window const& window);

// The whole percentage a fraction shows: limited to 0..1, times 100, halves away from zero.
unsigned progress_percent(double fraction);

Result<Json> job_progress(shell::Window& window, JobProgress const& args);
// Hands the notification to the notification service and returns; `answer` hears the outcome once, on any
// thread (at once when the window has the focus).
void job_finished(shell::App& app, shell::Window& window, JobFinished const& args,
                  std::function<void(Result<Json>)> answer);
Result<Json> reveal_output(shell::App& app, shell::Window& window, std::string const& path);
Result<void> run_secret_command(shell::App& app, std::string const& name,
                                std::optional<std::string> const& value);

} // namespace quorvel::orx
