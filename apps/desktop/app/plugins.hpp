#pragma once

// The plug-ins the application registers, in their order: opener, dialog, notification, updater, launch at
// login, the editor's plug-in "orx", and "frame-rate".

#include "shell/app.hpp"

#include <filesystem>
#include <vector>

namespace quorvel::app {

std::vector<shell::Plugin> app_plugins(std::filesystem::path const& editor_component_dir);

// The opener's page script: the user's click on a mailto or tel link whose target is "_blank", or made with
// Ctrl or Shift held, asks the opener to open it; when the window may not use the opener, the link is offered
// to the window's own new-window policy instead. Links to web pages, and clicks a script made, are left to
// the window's own policy, which hears whether the user's own input is behind them: a request to the opener
// comes back too late to carry that.
extern char const OPENER_PAGE_SCRIPT[];

} // namespace quorvel::app
