#pragma once

// The storage section's facts: where games are kept, how full that disk is, and how much the files of games
// played from the site take. Pure helpers; the commands ("storage_info", "games_folder_open",
// "played_clear") are declared with the others in app_commands.hpp and run on workers.

#include "base/json_fwd.hpp"
#include "platform/disks.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::app {

struct StorageInfo {
    std::string folder; // the games folder, as valid UTF-8
    std::string disk;   // the volume label of its disk
    std::optional<std::string> drive;
    std::uint64_t free = 0;
    std::uint64_t total = 0;
    std::uint64_t played = 0;
    std::optional<std::string> running;
};

// The keys in the order pages read them: folder, disk, drive, free, total, played, running.
Json serialize_storage_info(StorageInfo const& info);

// The disk whose mount path is the longest prefix of `path`, compared part by part; the last such disk in
// the list when several are mounted at the same place (the one mounted over the others).
std::optional<platform::Disk> disk_for_path(std::filesystem::path const& path,
                                            std::vector<platform::Disk> const& disks);

// "D:" for a mount path that begins with a letter and a colon; nothing for every other mount path.
std::optional<std::string> drive_name(std::string_view mount_path);

} // namespace quorvel::app
