#pragma once

// The played-games store: copies of the files of games played straight from the site, kept as
// played/<id>/<version>/<file> in the local data folder, so that the scheme can answer them again without the
// site and a later install can be assembled from them. It is a cache: nothing in it is ever reported to the
// user, and any file in it may be removed at any time.
//
// One `Played` per process in the application's shared state; copies share the set of files being fetched.
// Any thread. The background fetch runs where `run_in_background` puts it, and its fetcher blocks that
// thread.

#include "base/guarded.hpp"
#include "base/result.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::games {

// A whole answer to a GET request.
struct FetchedAnswer {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers; // as received; names in any case
    std::string body;
};

// GETs a URL with the signed-in user's session and reads the whole body, blocking its thread; fails when the
// request can't be sent or the body can't be read to its end. Redirects are not followed.
using FetchWithSession = std::function<Result<FetchedAnswer>(std::string const& url)>;

// Runs a task later on a thread that may block (the run time's pool).
using RunInBackground = std::function<void(std::function<void()>)>;

struct Played {
    std::filesystem::path dir; // the played folder
    std::shared_ptr<Guarded<std::set<std::filesystem::path>>> fetching;
    FetchWithSession fetch;
    RunInBackground run_in_background;
};

// The store in `local_data_dir`/"played"; creates no folder. Fails only when the folder is not known.
Result<Played> load_played(std::filesystem::path const& local_data_dir, FetchWithSession fetch,
                           RunInBackground run_in_background);

// A file name under a version folder: not empty, a safe relative path, and no segment empty or beginning with
// "." (so no hidden files such as ".env", and no names of the store's own temporary files).
bool is_safe_played_path(std::string_view file);

std::optional<std::filesystem::path> played_game_dir(Played const& played, std::string_view id,
                                                     std::string_view version);
bool has_played_files(Played const& played, std::string_view id, std::string_view version);
std::optional<std::filesystem::path> played_file_exists(Played const& played, std::string_view id,
                                                        std::string_view version, std::string_view file);

// Where `file` of the version is stored, creating the version folder; a game keeps one version, so a new one
// first removes the game's folder with every other version in it.
std::optional<std::filesystem::path> played_cache_path(Played const& played, std::string_view id,
                                                       std::string_view version, std::string_view file);

// Starts fetching the whole file from `url` into the store in the background, unless it is being fetched.
void played_file(Played const& played, std::string_view id, std::string_view version, std::string_view file,
                 std::string const& url);

// The background fetch: stores the body of a complete 200 answer at `path`, and then clears the path's mark.
void cache_played_file(Played const& played, std::filesystem::path const& path, std::string const& url);

// Writes a whole file under a temporary name beside `path` (".<pid>.<n>.part") and renames it over `path`,
// creating missing folders. Failures are silent and leave neither the temporary file nor a part under `path`.
void write_file_via_temp(std::filesystem::path const& path, std::string_view bytes);

// Removes every played file of a game (after an install of it), silently.
void forget_played_game(Played const& played, std::string_view id);

} // namespace quorvel::games
