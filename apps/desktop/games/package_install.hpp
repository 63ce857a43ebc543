#pragma once

// Installing a downloaded game package (a ZIP archive): its manifest is read and checked, every entry is
// unpacked into the game's ".unpacking" folder, the start page must have arrived, and the folder then becomes
// the version's folder in one step. The version is not recorded here; the download worker commits it.
//
// Runs on the run time's blocking pool; takes no lock. One game's folders have one writer at a time (the
// queue never runs two jobs of a game), different games may install at once.

#include "apps/desktop/archives/safe_unpack.hpp"
#include "apps/desktop/games/games.hpp"
#include "apps/desktop/games/manifest.hpp"
#include "base/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::games {

inline constexpr std::string_view UNPACKING_FOLDER = ".unpacking";

// Installs the package file for the game `id` at `version` (both already checked by the queue) and gives the
// version's record, whose `notes` is empty. The package file is left alone. An archive never writes outside
// the unpacking folder: names that are absolute, carry a drive or climb above the top are passed over, links
// are refused, and files are created without the archive's permission bits.
Result<Installed> install_game_package(std::filesystem::path const& games_dir, std::string const& id,
                                       std::string const& version, std::filesystem::path const& package);

// An empty ".unpacking" folder in the game's folder, replacing what an earlier failed install left there.
Result<std::filesystem::path> prepare_unpacking_dir(std::filesystem::path const& games_dir,
                                                    std::string const& id);

// Turns a filled unpacking folder into the version's folder. A folder of the same version already there stays
// whole until the new one has taken its place (the two are exchanged in one step), so an interruption at any
// point leaves a complete version folder.
Result<Installed> place_unpacked_version(std::filesystem::path const& games_dir, std::string const& id,
                                         std::string const& version, std::filesystem::path const& unpacking,
                                         PackageLayout const& layout);

// The message for an entry that could not be copied.
std::string unpack_error_message(std::string_view entry_path, archives::UnpackError const& error);

} // namespace quorvel::games
