/*
 * Builds the state that needs the data folders, in dependency order: the games, then the downloads
 * over them, then the play records on the remote client, then the download worker wired to all
 * three. Saved downloads are restored and install leftovers cleared before the main window is
 * built; any failing step ends setup with its error.
 */
#include "apps/desktop/app/setup.hpp"

#include "apps/desktop/app/app_state.hpp"
#include "apps/desktop/app/environment.hpp"
#include "apps/desktop/app/startup_record.hpp"
#include "apps/desktop/app/windows.hpp"
#include "apps/desktop/components/install.hpp"
#include "apps/desktop/downloads/download_saved.hpp"
#include "apps/desktop/downloads/download_worker.hpp"
#include "apps/desktop/downloads/game_commands_app.hpp"
#include "apps/desktop/downloads/local_build_hook.hpp"
#include "apps/desktop/games/games.hpp"
#include "apps/desktop/played/played.hpp"
#include "apps/desktop/remote/remote.hpp"
#include "config/platform_constants.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"

#include <algorithm>

namespace quorvel::app {

bool started_at_login(std::vector<std::string> const& args) {
    // Any argument equal to "--at-login" counts, wherever it stands, the program's path included.
    return std::find(args.begin(), args.end(), "--at-login") != args.end();
}

Result<void> setup_app(shell::App& app, std::vector<std::string> const& args) {
    QV_ASSIGN_OR_RETURN(auto const data_dir, app.paths().data_dir());
    QV_ASSIGN_OR_RETURN(std::shared_ptr<games::Games> games, games::load_games(data_dir / "games"));
    auto const downloads = downloads::new_downloads(games->dir, games);
    app.manage(downloads);
    app.manage(games);

    QV_ASSIGN_OR_RETURN(auto const local_dir, app.paths().local_data_dir());
    QV_ASSIGN_OR_RETURN(auto loaded,
                        played::load_played(local_dir, remote_state(app)->client, &app.runtime()));
    auto const played = std::make_shared<played::Played>(std::move(loaded));
    app.manage(played);

    auto const remote = remote_state(app);
    auto worker_env = std::make_shared<downloads::DownloadWorkerEnv>();
    worker_env->runtime = &app.runtime();
    worker_env->http = remote->client;
    worker_env->remote_base = remote->url;
    worker_env->played = played;
    worker_env->sleep = downloads::real_sleeper();
    worker_env->build_locally = downloads::local_build_hook(downloads, remote->client, app.runtime());
    downloads::connect_downloads(app, downloads, std::move(worker_env));
    // Saved downloads are put back only after connect_downloads has given them their worker
    // environment.
    downloads::restore_downloads(*downloads);
    components::clear_install_leftovers_at_start(app);

    // The path from QUORVEL_START_PATH is resolved against the application origin; a failure ends
    // setup with that error.
    QV_ASSIGN_OR_RETURN(auto const url, start_url(env("QUORVEL_START_PATH"), config::APP_ORIGIN));
    QV_ASSIGN_OR_RETURN(auto const main, app.build_window(main_window_options(app, url)));

    // The window is minimized only when the program was started at login and the saved preference
    // asks for it; a failed minimize fails setup.
    if (started_at_login(args) && read_startup_minimized(data_dir))
        QV_TRY(main->minimize());
    return {};
}

} // namespace quorvel::app
