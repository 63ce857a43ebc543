#pragma once

// Opening game folders in the editor: the game window's label, starting the editor (asking the user first
// when the folder isn't trusted), the game window and the rules that keep its page on the editor's local
// server, and the three commands that open games. Command bodies block their thread while a dialog is open
// and while an editor or the game starter runs: call them on a thread that may wait. The handlers run on the
// main thread.

#include "base/json_fwd.hpp"
#include "base/result.hpp"
#include "shell/types.hpp"

#include <string>

namespace quorvel::shell {
class App;
}

namespace quorvel::orx {

// "game-" and the lower-case hexadecimal SipHash-1-3 (zero keys) of the folder text's bytes and 0xFF.
std::string game_window_label(std::string const& dir);

// `asking_window` is the label of the window whose command asked; its dialogs belong to it.
Result<void> open_game_in_editor(shell::App& app, std::string const& asking_window, std::string const& dir);

bool is_local_url(std::string const& url);
// The game window `label`'s handlers: its pages stay on the editor's local server, and a web link opens in
// the browser only for the user's own action (the plug-in's `BrowserLaunches` decides), on the blocking pool.
bool game_window_navigation(shell::App& app, std::string const& label,
                            shell::NavigationRequest const& request);
void open_external(shell::App& app, std::string const& label, shell::NavigationRequest const& request);

Result<Json> open_game_command(shell::App& app, std::string const& asking_window);
Result<Json> open_recent_command(shell::App& app, std::string const& asking_window, std::string const& dir);
Result<Json> new_game_command(shell::App& app, std::string const& asking_window);

} // namespace quorvel::orx
