#pragma once

// The installed-games library: the version in use of each game, the version that waits for its game to stop,
// and the game being played. Records live on disk as "install.json" and "pending.json" in each game's folder;
// at start-up `load_games` rebuilds the maps from them, and afterwards the maps are the source of truth,
// written through to disk on every change.
//
// One `Games` per process, owned by the application's shared state for the whole run. Every function here
// runs on its caller's thread (workers, the blocking pool, or the main thread during set-up); those that
// touch the disk block it. The three maps have a lock each; no function holds two of them at once, and none
// holds one while it reads or writes files.

#include "apps/desktop/games/manifest.hpp"
#include "base/guarded.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::games {

inline constexpr std::string_view INSTALL_RECORD = "install.json";
inline constexpr std::string_view PENDING_RECORD = "pending.json";
inline constexpr std::string_view NOTES_FOLDER = ".notes";
// Where the installer moves a version's old folder while it puts the new one in its place (when the file
// system can't exchange the two in one step); cleared at start-up.
inline constexpr std::string_view REPLACED_FOLDER = ".replaced";

// One installed or waiting version of a game; also the answer of "game_install".
struct Installed {
    std::string id;
    std::string version;
    std::string path;  // the manifest's slug, by which the scheme finds the game
    std::string entry; // the start page, relative to the version folder
    std::optional<std::string> achievements;
    std::string dir;                // the version folder's name inside the game's folder
    std::vector<std::string> notes; // kept release-notes documents; "" stands for "default.json"

    bool operator==(Installed const&) const = default;
};

// Whether every name in a record is safe to build paths from: a slug id, a valid version, a version folder
// that is one plain name not beginning with ".", safe entry paths, and notes names without "/".
bool is_usable_record(Installed const& record);

// A record read from disk, or nothing when the file is missing, unreadable, not a record, or a record whose
// names are not usable (a damaged or hostile file is never allowed to name paths outside its game).
std::optional<Installed> read_installed(std::filesystem::path const& file);

Json installed_to_json(Installed const& record);
std::string serialize_installed(Installed const& record); // pretty, as "install.json" holds it
std::string serialize_installed_reply(Installed record);  // compact

// A file of an installed game that the scheme may serve.
struct GameFile {
    std::filesystem::path path;
    std::string content_type;
};

// The file operations that change a game's folder. Tests replace them to make steps fail or to stop a commit
// half-way, as a crash would. Any thread.
class GameFileOps {
  public:
    virtual ~GameFileOps() = default;
    // Replaces `file` whole through a temporary file, so that it holds either the old bytes or the new ones.
    virtual Result<void> replace_file(std::filesystem::path const& file, std::string_view bytes);
    virtual Result<void> remove_file(std::filesystem::path const& file);
    // The names of the entries of `folder` that are folders; entries that can't be read are passed over.
    virtual Result<std::vector<std::string>> list_folders(std::filesystem::path const& folder);
    virtual Result<void> remove_folder(std::filesystem::path const& folder); // with everything in it
};

// Lets one commit of a game run at a time without holding a lock across its file work: a commit claims the
// game's id and a second one for the same id waits until the first is done. Claims are taken with no Guarded
// lock held. Any thread.
class CommitGate {
  public:
    class Claim {
      public:
        Claim(Claim&& other) noexcept;
        Claim& operator=(Claim&&) = delete;
        ~Claim();

        std::string const& id() const { return m_id; }

      private:
        friend class CommitGate;
        Claim(CommitGate* gate, std::string id) : m_gate(gate), m_id(std::move(id)) {}
        CommitGate* m_gate;
        std::string m_id;
    };

    [[nodiscard]] Claim claim(std::string id);

    std::size_t waiting_for_testing() const;

  private:
    void release(std::string const& id);

    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    std::set<std::string> m_claimed;
    std::size_t m_waiting = 0;
};

struct Games {
    explicit Games(std::filesystem::path games_dir, std::shared_ptr<GameFileOps> file_ops = nullptr);
    Games(Games const&) = delete;
    Games& operator=(Games const&) = delete;

    std::filesystem::path const dir; // the games folder
    Guarded<std::map<std::string, Installed>> installed;
    Guarded<std::map<std::string, Installed>> pending;
    Guarded<std::optional<std::string>> running;

    // Taken by every commit of a game, and by whatever else rewrites or deletes a game's folder (removing a
    // game), so that such changes of one game never interleave.
    CommitGate commits;
    std::shared_ptr<GameFileOps> const files;
};

// Builds the library from the games folder `games_dir` (created when missing), after clearing what a crash
// left of record writes and of a version's replacement. A waiting version whose folder
// exists becomes current at once, since no game runs at start-up. Fails only when the folder can't be created
// or listed.
Result<std::unique_ptr<Games>> load_games(std::filesystem::path const& games_dir,
                                          std::shared_ptr<GameFileOps> file_ops = nullptr);

// Makes `record` the current version on disk: "install.json" is replaced, "pending.json" deleted, and every
// other version folder of the game deleted (folders beginning with "." are left alone). Fails with the
// system's text when the record can't be written or the game's folder can't be listed.
Result<void> write_install_record(std::filesystem::path const& games_dir, Installed const& record,
                                  GameFileOps& files);

// Commits a freshly installed version: current at once when its game is not running, else kept waiting in
// "pending.json" until it stops. The version folder must exist. A failed commit changes neither map.
Result<void> commit_install(Games& games, Installed record);

// The same, for an installer that already holds the game's claim: taken before the new version folder is
// moved into place, it keeps a switch of the game from pruning that folder before the commit.
Result<void> commit_install(Games& games, Installed record, CommitGate::Claim const& claim);

// Records which game is played (nothing for none). When the game that was running stops, its waiting version
// becomes current; when that fails a line goes to standard error and the version stays waiting.
void set_running_game(Games& games, std::optional<std::string> id);
bool is_game_running(Games const& games, std::string_view id);
std::optional<std::string> running_game(Games const& games);

std::optional<std::string> installed_version(Games const& games, std::string const& id);
std::optional<std::filesystem::path> installed_game_dir(Games const& games, std::string const& id);
std::optional<Installed> pending_game(Games const& games, std::string const& id);

// Files for the "quorvel" scheme. `request_path` is relative and "/"-separated; "game.html" names the start
// page and "achievements.json" the declared achievements file.
std::optional<GameFile> game_file(Games const& games, std::string_view game_path,
                                  std::string_view request_path);
std::optional<GameFile> game_file_for_version(Games const& games, std::string const& id,
                                              std::string_view version, std::string_view request_path);
std::optional<GameFile> resolve_game_file(Games const& games, Installed const& record,
                                          std::string_view request_path);

// The kept release-notes document `name` ("" for the default one) of the installed or waiting version.
std::optional<std::string> read_hosted_notes(Games const& games, std::string const& id,
                                             std::string_view version, std::string const& name);

// The bytes of every entry in a folder tree but folders, at the size the listing gives it: a link counts its
// own size and is not followed; unreadable entries count 0; the sum stops at the largest value.
std::uint64_t directory_size(std::filesystem::path const& folder);

} // namespace quorvel::games
