#pragma once

// Turning a downloaded, verified component archive (a ZIP file) into the installed component: its
// "component.json" is read and checked, the archive is unpacked into ".unpacking" beside the installed
// version, the editor's runtime and launcher must have arrived, and the new folder then takes the place of
// "current" by renames (the old one goes to ".old" first and is deleted afterwards).
//
// A plain blocking function for the run time's blocking pool; it shares nothing in memory. One installation
// of a component runs at a time (the `Components` list sees to it).

#include "base/result.hpp"
#include "base/unique_fd.hpp"

#include <filesystem>
#include <functional>
#include <optional>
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
// `stop`, when given, is asked between entries and between the chunks of an entry: when it says the program
// is closing, the unpack ends at once and ".unpacking" is deleted.
Result<void> install_component(std::filesystem::path const& root, std::string const& id,
                               std::string const& version, std::filesystem::path const& archive,
                               std::function<bool()> stop = {});

// An installation holds the component's folder (an exclusive lock on the folder itself) from its start to its
// end, so that nothing else clears its working files meanwhile: not the start-up of a second Quorvel, nor
// anything of this one. The lock, or nothing when another installation holds it (or, for `try_hold`, when
// the folder doesn't exist). `hold` makes the folder first; its failures are the system's texts.
Result<std::optional<UniqueFd>> hold_component_folder(std::filesystem::path const& root);
std::optional<UniqueFd> try_hold_component_folder(std::filesystem::path const& root);

// Clears what an interrupted installation or download left in `root`, which the caller holds: ".unpacking",
// ".download.zip" and ".old". An ".old" that is all there is of the component (the installation ended
// between its two renames) goes back to "current" instead.
void clear_install_leftovers(std::filesystem::path const& root);
// The same unless an installation holds `root`; whether it cleared.
bool clear_install_leftovers_unless_held(std::filesystem::path const& root);

} // namespace quorvel::components
