#pragma once

// The bodies of the game commands: "game_install" (answers when its job ends), "game_cancel",
// "games_downloads", "games_installed", "game_remove" and "game_running". Plain functions over the games
// library and the download queue; game_commands_app.hpp gives them the application's form. They run on the
// run time's workers; none waits for a download: "game_install" hands its answer to the job.

#include "apps/desktop/downloads/download_queue.hpp"
#include "apps/desktop/games/games.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace quorvel::downloads {

inline constexpr std::string_view GAMES_CHANGED_EVENT = "games-changed";

struct GameInstallRequest {
    std::string id;
    std::string version;
    std::optional<Source> download;
    bool auto_ = false;
    std::map<std::string, std::string> notes;
};

// Receives the answer of "game_install" once, on whichever thread ends the job.
using InstallAnswer = std::function<void(Result<games::Installed>)>;

// Checks the request, answers at once with a version already waiting for its game to stop, refuses to
// reinstall the version of the game being played, and otherwise queues (or joins) the job, whose end answers.
void game_install(Downloads& downloads, GameInstallRequest request, InstallAnswer answer);

Json game_cancel(Downloads& downloads, std::string const& id);
Json games_downloads(Downloads& downloads);

// The installed games with the version waiting to replace each ("ready") and the bytes of each game's folder.
Json games_installed(games::Games& games);

// Deletes a game that has no job and is not being played, and tells every window ("games-changed").
Result<Json> game_remove(Downloads& downloads, games::Games& games, std::string const& id);

// Records the game being played (an id that isn't a game id counts as none) and lets the queue start what
// may.
Json game_running(Downloads& downloads, games::Games& games, std::optional<std::string> id);

} // namespace quorvel::downloads
