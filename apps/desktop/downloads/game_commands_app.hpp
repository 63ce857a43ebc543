#pragma once

// The game commands in the application's form: each reaches `Games` and `Downloads` through the application's
// shared state, and the queue reaches the pages and the taskbar of "main" through the shell. Command bodies
// run on the run time's workers; "game_install" keeps its responder with the job and returns at once.

#include "apps/desktop/downloads/download_queue.hpp"
#include "apps/desktop/downloads/game_commands.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"
#include "shell/responders.hpp"

#include <memory>
#include <optional>
#include <string>

namespace quorvel::shell {
class App;
}

namespace quorvel::downloads {

struct DownloadWorkerEnv;

// Connects a queue to the application: "game-download" and "games-changed" go to every window, the queue's
// progress to the taskbar of "main", and started jobs to workers built from `env` (its run time is the
// application's). Call once in the set-up step, before `restore_downloads`.
void connect_downloads(shell::App& app, std::shared_ptr<Downloads> const& downloads,
                       std::shared_ptr<DownloadWorkerEnv> env);

void game_install(shell::App& app, GameInstallRequest request, shell::CommandResponder responder);
Result<Json> game_cancel(shell::App& app, std::string const& id);
Result<Json> games_downloads(shell::App& app);
Result<Json> games_installed(shell::App& app);
Result<Json> game_remove(shell::App& app, std::string const& id);
Result<Json> game_running(shell::App& app, std::optional<std::string> id);

} // namespace quorvel::downloads
