#pragma once

// The plug-ins the application registers, in their order: opener, dialog, notification, updater, launch at
// login, the editor's plug-in "orx", and "frame-rate".

#include "shell/app.hpp"

#include <filesystem>
#include <vector>

namespace quorvel::app {

std::vector<shell::Plugin> app_plugins(std::filesystem::path const& editor_component_dir);

// The opener's page script: the user's click on an http(s), mailto or tel link whose target is "_blank", or
// made with Ctrl or Shift held, asks the opener to open it. A click a script made is left to the window's own
// policy, which opens nothing for it unless the user's own input is behind it. When the window may not use
// the opener, the link is offered to the window's own new-window policy instead.
extern char const OPENER_PAGE_SCRIPT[];

} // namespace quorvel::app
