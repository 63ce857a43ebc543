#pragma once

// The played-games store: copies of the files of games played straight from the site, kept as
// played/<id>/<version>/<file> in the local data folder, so that the scheme can answer them again without the
// site and a later install can be assembled from them. It is a cache: nothing in it is ever reported to the
// user, and any file in it may be removed at any time.
//
// One `Played` per process in the application's shared state; copies share the set of files being fetched.
// Any thread.

#include "base/guarded.hpp"
#include "base/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quorvel::net {
class HttpClient;
}
namespace quorvel::runtime {
class Runtime;
}

namespace quorvel::played {

// How many background fetches may run at once; a ranged request meanwhile starts none (a later one will).
inline constexpr std::size_t MAX_PLAYED_FETCHES = 4;

// A background fetch that brings fewer than PLAYED_LOW_SPEED_BYTES a second for its low-speed time ends and
// stores nothing, so that a fetch the site stopped feeding frees its place for another.
inline constexpr std::uint32_t PLAYED_LOW_SPEED_BYTES = 1024;
inline constexpr std::chrono::seconds PLAYED_LOW_SPEED_TIME{30};

// The most a copy of a game file may hold when the site declared no length: a longer answer is not kept.
inline constexpr std::uint64_t UNDECLARED_COPY_CAP = std::uint64_t(2) << 30;

struct Played {
    std::filesystem::path dir; // the played folder
    // The files being fetched in the background, one fetch each.
    std::shared_ptr<Guarded<std::set<std::filesystem::path>>> fetching;
    // The shared client the background fetches use, and the run time whose workers run them; without them
    // (as in some tests) the store only keeps what the proxy hands it.
    std::shared_ptr<net::HttpClient> http;
    runtime::Runtime* runtime = nullptr;
    // The two bounds above; tests make them small.
    std::chrono::seconds low_speed_time = PLAYED_LOW_SPEED_TIME;
    std::uint64_t undeclared_cap = UNDECLARED_COPY_CAP;
};

// The store in `local_data_dir`/"played"; creates no folder. Fails only when the folder is not known.
Result<Played> load_played(std::filesystem::path const& local_data_dir, std::shared_ptr<net::HttpClient> http,
                           runtime::Runtime* runtime);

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

// Starts fetching the whole file from `url` into the store in the background, unless it is being fetched or
// as many fetches as allowed are running. It goes without the session: no cookie is sent and none is taken.
// The fetch is a coroutine on the workers that holds no thread while the site answers: a complete 200 answer
// streams into a temporary file beside the target, which is renamed over it at the end (never a whole body in
// memory); anything else stores nothing. The mark goes at the end.
void played_file(Played const& played, std::string_view id, std::string_view version, std::string_view file,
                 std::string const& url);

// Writes a whole file under a temporary name beside `path` (".<pid>.<n>.part") and renames it over `path`,
// creating missing folders. Failures are silent and leave neither the temporary file nor a part under `path`.
void write_file_via_temp(std::filesystem::path const& path, std::string_view bytes);

// A file written under a temporary name beside its target (".<pid>.<n>.part", missing folders created) and
// renamed over the target once whole; removed unless it was placed. Every step blocks on the disk: callers on
// the workers run them on the blocking pool.
class FilePart {
  public:
    explicit FilePart(std::filesystem::path const& target);
    ~FilePart();
    FilePart(FilePart const&) = delete;
    FilePart& operator=(FilePart const&) = delete;

    // Fails with the system's reason when the part could not be created.
    Result<void> opened() const;
    Result<void> write(std::string_view bytes);
    // Flushed before the rename, so that a crash can't leave an empty file under the final name.
    Result<void> place();
    std::filesystem::path const& path() const { return m_path; }

  private:
    std::filesystem::path m_target;
    std::filesystem::path m_path;
    int m_fd = -1;
    int m_open_error = 0;
    bool m_placed = false;
};

// Removes every played file of a game (after an install of it), silently.
void forget_played_game(Played const& played, std::string_view id);

} // namespace quorvel::played
