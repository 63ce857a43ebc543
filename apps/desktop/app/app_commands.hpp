#pragma once

// The bodies of the application's commands, as the dispatcher runs them: on a worker thread, after the
// arguments were read. Each answers a JSON value (null when it has no result) or fails with the message to
// show.

#include "apps/desktop/app/command_args.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"
#include "shell/responders.hpp"

namespace quorvel::shell {
class App;
}

namespace quorvel::app {

Result<Json> app_info(shell::App& app, NoArgs const&);
Result<Json> window_fullscreen(shell::App& app, WindowFullscreenArgs const& args);
Result<Json> app_settings_open(shell::App& app, AppSettingsOpenArgs const& args);

void component_install(shell::App& app, IdArgs args, shell::CommandResponder responder);
Result<Json> component_remove(shell::App& app, IdArgs const& args);
void component_status(shell::App& app, IdArgs args, shell::CommandResponder responder);
Result<Json> orx_open(shell::App& app, NoArgs const&);

void game_install(shell::App& app, GameInstallArgs args, shell::CommandResponder responder);
Result<Json> game_cancel(shell::App& app, IdArgs const& args);
Result<Json> game_remove(shell::App& app, IdArgs const& args);
Result<Json> game_running(shell::App& app, GameRunningArgs const& args);
Result<Json> games_downloads(shell::App& app, NoArgs const&);
Result<Json> games_installed(shell::App& app, NoArgs const&);

Result<Json> games_folder_open(shell::App& app, NoArgs const&);
Result<Json> played_clear(shell::App& app, NoArgs const&);
Result<Json> storage_info(shell::App& app, NoArgs const&);
Result<Json> startup_get(shell::App& app, NoArgs const&);
Result<Json> startup_set(shell::App& app, StartupSetArgs const& args);
void sign_in(shell::App& app, NoArgs args, shell::CommandResponder responder);
void update_check(shell::App& app, NoArgs args, shell::CommandResponder responder);
void update_install(shell::App& app, NoArgs args, shell::CommandResponder responder);

} // namespace quorvel::app
