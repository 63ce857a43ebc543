#pragma once

// Turning a downloaded, verified component archive (a ZIP file) into the installed component: its
// "component.json" is read and checked, the archive is unpacked into ".unpacking" beside the installed
// version, the editor's runtime and launcher must have arrived, and the new folder then takes the place of
// "current" by renames (the old one goes to ".old" first and is deleted afterwards).
//
// A plain blocking function for the run time's blocking pool; it shares nothing in memory. One installation
// of a component runs at a time (the `Components` list sees to it).

#include "base/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::components {

// The files every component must hold, relative to its top folder.
inline constexpr std::string_view EDITOR_CLI_FILE = "runtime/editor-core/src/cli.ts";
inline constexpr std::string_view LAUNCHER_PAGE_FILE = "launcher/index.html";

// Installs `archive` as component `id` at `version` into `root` (the component's folder, the parent of
// "current"). The archive never writes outside ".unpacking": names that are absolute or climb above the top
// are passed over, links are refused, and files get no set-id bits (programs keep their executable bits).
// Before the final renames "current" is untouched whatever happens. The archive file is left for the caller.
Result<void> install_component(std::filesystem::path const& root, std::string const& id,
                               std::string const& version, std::filesystem::path const& archive);

} // namespace quorvel::components
