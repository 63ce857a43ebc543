/*
 * Builds the storage section's answers from the shared games and played states, the disk-list
 * service and the opener. storage_info resolves links in the games folder, picks the deepest disk
 * mounted above it, and fills a StorageInfo that serialize_storage_info turns into the page's
 * JSON. The other two commands open the games folder or empty the played folder.
 */
#include "apps/desktop/app/storage_commands.hpp"

#include "apps/desktop/app/app_commands.hpp"
#include "apps/desktop/app/app_state.hpp"
#include "apps/desktop/games/games.hpp"
#include "apps/desktop/played/played.hpp"
#include "apps/desktop/site/site_files.hpp"
#include "base/json.hpp"
#include "platform/disks.hpp"
#include "platform/opener.hpp"
#include "shell/app.hpp"

#include <algorithm>
#include <system_error>

namespace quorvel::app {

namespace {

// The named parts of a path: "/" for the root, then each folder; the empty part a trailing "/" gives is
// not one.
std::vector<std::string> path_parts(std::filesystem::path const& path) {
    std::vector<std::string> parts;
    for (auto const& part : path)
        if (!part.empty())
            parts.push_back(part.string());
    return parts;
}

Json optional_text(std::optional<std::string> const& text) {
    return text ? Json(*text) : Json(nullptr);
}

} // namespace

Json serialize_storage_info(StorageInfo const& info) {
    Json j = Json::object();
    j["folder"] = info.folder;
    j["disk"] = info.disk;
    j["drive"] = optional_text(info.drive);
    j["free"] = info.free;
    j["total"] = info.total;
    j["played"] = info.played;
    j["running"] = optional_text(info.running);
    return j;
}

std::optional<platform::Disk> disk_for_path(std::filesystem::path const& path,
                                            std::vector<platform::Disk> const& disks) {
    auto const wanted = path_parts(path);
    std::optional<platform::Disk> chosen;
    std::size_t chosen_parts = 0;
    for (auto const& disk : disks) {
        auto const mount = path_parts(disk.mount_path);
        // A mount matches only when each of its parts equals the path's start, so "/ho" never
        // matches "/home/u". An empty mount path has no parts and is skipped.
        if (mount.empty() || mount.size() > wanted.size() ||
            !std::equal(mount.begin(), mount.end(), wanted.begin()))
            continue;
        // The >= lets a later disk at the same depth replace an earlier one. For
        // "/home/u/fast/games", "/" (1 part), "/home" (2) and "/home/u/fast" (4) all match, and
        // the 4-part mount wins.
        if (!chosen || mount.size() >= chosen_parts) {
            chosen = disk;
            chosen_parts = mount.size();
        }
    }
    return chosen;
}

std::optional<std::string> drive_name(std::string_view mount_path) {
    if (mount_path.size() < 2 || mount_path[1] != ':')
        return std::nullopt;
    char const letter = mount_path[0];
    if (!((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z')))
        return std::nullopt;
    // Clearing bit 0x20 turns an ASCII lower-case letter into upper case and leaves upper case as
    // it is: 'd' becomes 'D'.
    return std::string{static_cast<char>(letter & ~0x20), ':'};
}

Result<Json> storage_info(shell::App& app, NoArgs const&) {
    auto const games = games_state(app);
    StorageInfo info;
    info.folder = site::to_valid_utf8(games->dir.string());
    info.played = games::directory_size(played_state(app)->dir);
    info.running = games::running_game(*games);
    // The disk that really holds the folder: a data folder reached through a link lives on the link's
    // target.
    std::error_code ec;
    // weakly_canonical still works when the end of the path doesn't exist. On an error, the path
    // is used as given.
    auto resolved = std::filesystem::weakly_canonical(games->dir, ec);
    if (ec)
        resolved = games->dir;
    // The disk list is fetched on every call, so the answer reflects disks mounted since the last
    // one.
    auto const disk = disk_for_path(resolved, app.state<platform::Disks>()->list());
    if (!disk)
        return fail("Couldn't find the disk games are on.");
    info.disk = site::to_valid_utf8(disk->label);
    info.drive = drive_name(disk->mount_path);
    info.free = disk->free;
    info.total = disk->total;
    return serialize_storage_info(info);
}

Result<Json> games_folder_open(shell::App& app, NoArgs const&) {
    QV_TRY(app.state<platform::Opener>()->open_folder(games_state(app)->dir));
    return Json(nullptr);
}

Result<Json> played_clear(shell::App& app, NoArgs const&) {
    // Whatever is left (a file being written by a fetch under way, say) stays; the answer is the same.
    std::error_code ec;
    // The error is ignored, so a missing folder or a partial removal still answers null.
    std::filesystem::remove_all(played_state(app)->dir, ec);
    return Json(nullptr);
}

} // namespace quorvel::app
