#pragma once

// The local build: a version assembled, unpacked, from what is already on this computer (the files the played
// store kept while the game was played from the site, and the installed version's own files) with only the
// missing files fetched one by one from the site. It reads the package's file list with range requests,
// always fetches the manifest, takes a local copy only when its size and CRC-32 match the list, and gives up
// when less than half of the package's bytes are found here, so that downloading the package whole is the
// better way. The result is handed to the package installation's last step exactly as an unpacked package.
//
// A coroutine on the run time's workers: its requests are asynchronous and its pauses are timers, so it holds
// no thread while the site answers or stalls; the file work (comparing and placing local copies, preparing
// and placing the folder) goes to the blocking pool piece by piece. A cancel ends it within about a tenth of
// a second whatever it waits for. Its only shared state is the job: progress goes through the queue, the
// cancel flag is only read. Includes Asio through the package directory's header: only for .cpp files.

#include "apps/desktop/games/games.hpp"
#include "apps/desktop/played/package_directory.hpp"
#include "base/result.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::played {

// Told the bytes placed so far and the package's total after each step.
using BuildProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;

// What the local build from files already on this computer is given.
struct LocalBuildRequest {
    std::filesystem::path games_dir;
    std::string id;
    std::string version;
    std::filesystem::path played_dir;
    std::optional<std::filesystem::path> installed_dir;
    std::string package_url;
    std::uint64_t package_size = 0;
    std::string files_url; // "{base}/api/hosted-files/{id}/{version}"
    std::shared_ptr<std::atomic<bool>> cancel;
};

// Builds the version into the game's unpacking folder and places it as the version folder. Fails with a
// message for the log ("cancelled" when it saw the cancel flag); on its own failures the unpacking folder is
// removed with everything it had received, the played copies moved there included.
asio::awaitable<Result<games::Installed>>
build_package_locally(LocalBuildRequest request, BuildConnection connection, BuildProgress progress);

// Downloads one entry's file to `target` (its folders made first) under the request policy and checks its
// length and CRC-32; a body that does not match fails at once with "{name} isn't the file the package
// lists.".
asio::awaitable<Result<void>> save_package_entry(BuildConnection const& connection, std::string url,
                                                 std::filesystem::path target, PackageEntry entry);

// `base` + "/" + the entry's "/"-separated segments, each with every byte but ASCII letters and digits
// percent-encoded: "zelmar.manifest.json" becomes "zelmar%2Emanifest%2Ejson".
std::string join_entry_path(std::string_view base, std::string_view name);

// True when the file (links followed) has exactly `size` bytes and that CRC-32; false on any failure to read.
bool file_matches_crc32(std::filesystem::path const& path, std::uint64_t size, std::uint32_t crc32);

// Places `source` at `target`, making the target's folders: renamed, or copied when it can't be renamed.
Result<void> move_or_copy_file(std::filesystem::path const& source, std::filesystem::path const& target);
// The same with a hard link in place of the rename, so that the source stays where it is.
Result<void> link_or_copy_file(std::filesystem::path const& source, std::filesystem::path const& target);

} // namespace quorvel::played
