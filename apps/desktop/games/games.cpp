#include "apps/desktop/games/games.hpp"

#include "apps/desktop/games/content_type.hpp"
#include "base/files.hpp"
#include "base/json.hpp"

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>
#include <system_error>
#include <utility>

namespace quorvel::games {

namespace fs = std::filesystem;

namespace {

bool is_plain_folder_name(std::string_view name) {
    return is_safe_entry_path(name) && name.find('/') == std::string_view::npos && !name.starts_with('.');
}

bool is_notes_name(std::string_view name) {
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::optional<Installed> parse_installed(std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    Json const& v = *parsed;
    auto text_of = [&](char const* key) -> std::optional<std::string> {
        auto it = v.find(key);
        if (it == v.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };
    Installed record;
    for (auto [key, field] : {std::pair{"id", &record.id},
                              {"version", &record.version},
                              {"path", &record.path},
                              {"entry", &record.entry},
                              {"dir", &record.dir}}) {
        auto value = text_of(key);
        if (!value)
            return std::nullopt;
        *field = std::move(*value);
    }
    if (auto it = v.find("achievements"); it != v.end() && !it->is_null()) {
        if (!it->is_string())
            return std::nullopt;
        record.achievements = it->get<std::string>();
    }
    if (auto it = v.find("notes"); it != v.end()) {
        if (!it->is_array())
            return std::nullopt;
        for (auto const& name : *it) {
            if (!name.is_string())
                return std::nullopt;
            record.notes.push_back(name.get<std::string>());
        }
    }
    return record;
}

bool is_folder(fs::path const& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

Result<void> from_error_code(std::error_code const& ec) {
    if (ec)
        return fail(ec.message());
    return {};
}

// Commits with the game's claim already held, so nothing else changes the game's folder meanwhile.
Result<void> commit_claimed(Games& games, Installed record) {
    // A record must never name a folder that is not there: the game would be left without its files.
    if (!is_folder(games.dir / record.id / record.dir))
        return fail(std::make_error_code(std::errc::no_such_file_or_directory).message());
    if (!is_game_running(games, record.id)) {
        QV_TRY(write_install_record(games.dir, record, *games.files));
        games.pending.with_lock([&](auto& pending) { pending.erase(record.id); });
        games.installed.with_lock(
            [&](auto& installed) { installed.insert_or_assign(record.id, std::move(record)); });
        return {};
    }
    // The game keeps its current files while it runs; the new version waits beside them.
    QV_TRY(games.files->replace_file(games.dir / record.id / PENDING_RECORD, serialize_installed(record)));
    games.pending.with_lock([&](auto& pending) { pending.insert_or_assign(record.id, std::move(record)); });
    return {};
}

// What a crash left in a game's folder: temporary files of record writes (here and in the versions' kept
// notes), and the folder the installer moves a version aside into while it replaces it on a file system
// without an exchanging rename. A crash between the two moves leaves the version only there: it goes back
// when a record still names that folder, else it is deleted.
void clear_crash_leftovers(fs::path const& game_dir) {
    std::error_code ec;
    if (!fs::is_directory(game_dir, ec))
        return;
    remove_atomic_write_leftovers(game_dir);
    for (fs::directory_iterator it(game_dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind_ec;
        if (it->is_directory(kind_ec) && !it->is_symlink(kind_ec))
            remove_atomic_write_leftovers(it->path() / NOTES_FOLDER);
    }
    fs::path const aside = game_dir / REPLACED_FOLDER;
    if (fs::symlink_status(aside, ec).type() != fs::file_type::directory)
        return;
    for (auto record_name : {PENDING_RECORD, INSTALL_RECORD}) {
        auto const record = read_installed(game_dir / record_name);
        if (record && record->id == game_dir.filename().string() &&
            fs::symlink_status(game_dir / record->dir, ec).type() == fs::file_type::not_found) {
            if (::rename(aside.c_str(), (game_dir / record->dir).c_str()) == 0)
                return;
        }
    }
    fs::remove_all(aside, ec);
}

template <class Map> std::optional<Installed> copy_record(Guarded<Map> const& map, std::string const& id) {
    return map.with_lock([&](Map const& m) -> std::optional<Installed> {
        auto it = m.find(id);
        if (it == m.end())
            return std::nullopt;
        return it->second;
    });
}

} // namespace

bool is_usable_record(Installed const& record) {
    return is_slug(record.id) && is_valid_version(record.version) && is_plain_folder_name(record.dir) &&
           is_safe_entry_path(record.entry) &&
           (!record.achievements || is_safe_entry_path(*record.achievements)) &&
           std::all_of(record.notes.begin(), record.notes.end(),
                       [](auto const& n) { return is_notes_name(n); });
}

std::optional<Installed> read_installed(fs::path const& file) {
    auto text = read_file(file);
    if (!text)
        return std::nullopt;
    auto record = parse_installed(*text);
    if (!record || !is_usable_record(*record))
        return std::nullopt;
    return record;
}

Json installed_to_json(Installed const& record) {
    Json notes = Json::array();
    for (auto const& name : record.notes)
        notes.push_back(name);
    Json out = Json::object();
    out["id"] = record.id;
    out["version"] = record.version;
    out["path"] = record.path;
    out["entry"] = record.entry;
    out["achievements"] = record.achievements ? Json(*record.achievements) : Json(nullptr);
    out["dir"] = record.dir;
    out["notes"] = std::move(notes);
    return out;
}

std::string serialize_installed(Installed const& record) {
    return dump_json(installed_to_json(record), 2);
}

std::string serialize_installed_reply(Installed record) {
    return dump_json(installed_to_json(record));
}

Result<void> GameFileOps::replace_file(fs::path const& file, std::string_view bytes) {
    return write_file_atomic(file, bytes);
}

Result<void> GameFileOps::remove_file(fs::path const& file) {
    std::error_code ec;
    if (!fs::remove(file, ec) && !ec)
        return fail(std::make_error_code(std::errc::no_such_file_or_directory).message());
    return from_error_code(ec);
}

Result<std::vector<std::string>> GameFileOps::list_folders(fs::path const& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return fail(ec.message());
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        std::error_code entry_ec;
        if (it->is_directory(entry_ec))
            names.push_back(it->path().filename().string());
    }
    return names;
}

Result<void> GameFileOps::remove_folder(fs::path const& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    return from_error_code(ec);
}

CommitGate::Claim::Claim(Claim&& other) noexcept
    : m_gate(std::exchange(other.m_gate, nullptr)), m_id(other.m_id) {}

CommitGate::Claim::~Claim() {
    if (m_gate != nullptr)
        m_gate->release(m_id);
}

CommitGate::Claim CommitGate::claim(std::string id) {
    // Waiting here while holding a Guarded lock could deadlock against the holder of the claim.
    QV_CHECK(detail::t_guarded_locks_held == 0);
    std::unique_lock lock(m_mutex);
    ++m_waiting;
    m_released.wait(lock, [&] { return !m_claimed.contains(id); });
    --m_waiting;
    m_claimed.insert(id);
    return Claim(this, std::move(id));
}

void CommitGate::release(std::string const& id) {
    {
        std::lock_guard lock(m_mutex);
        m_claimed.erase(id);
    }
    m_released.notify_all();
}

std::size_t CommitGate::waiting_for_testing() const {
    std::lock_guard lock(m_mutex);
    return m_waiting;
}

Games::Games(fs::path games_dir, std::shared_ptr<GameFileOps> file_ops)
    : dir(std::move(games_dir)), files(file_ops ? std::move(file_ops) : std::make_shared<GameFileOps>()) {}

Result<std::unique_ptr<Games>> load_games(fs::path const& games_dir, std::shared_ptr<GameFileOps> file_ops) {
    UserError const cant_open("Quorvel can't open its games folder");
    if (games_dir.empty())
        return unexpected(cant_open.because("the folder is not known"));
    std::error_code ec;
    fs::create_directories(games_dir, ec);
    if (ec)
        return unexpected(cant_open.because(ec.message()));
    fs::directory_iterator it(games_dir, ec);
    if (ec)
        return unexpected(cant_open.because(ec.message()));
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    remove_atomic_write_leftovers(games_dir);

    auto games = std::make_unique<Games>(games_dir, std::move(file_ops));
    std::map<std::string, Installed> installed;
    for (auto const& name : names) {
        fs::path const entry = games_dir / name;
        clear_crash_leftovers(entry);
        // A waiting record is made current only from its own game's folder: the switch rewrites and prunes
        // the folder the record names, and deletes that folder's "pending.json".
        if (auto waiting = read_installed(entry / PENDING_RECORD);
            waiting && waiting->id == name && is_folder(games_dir / waiting->id / waiting->dir)) {
            if (write_install_record(games_dir, *waiting, *games->files)) {
                std::string id = waiting->id;
                installed.insert_or_assign(std::move(id), std::move(*waiting));
                continue;
            }
        }
        // Files are served from the folder the record names, so that is the folder that must exist.
        if (auto current = read_installed(entry / INSTALL_RECORD);
            current && is_folder(games_dir / current->id / current->dir)) {
            std::string id = current->id;
            installed.insert_or_assign(std::move(id), std::move(*current));
        }
    }
    games->installed.with_lock([&](auto& map) { map = std::move(installed); });
    return games;
}

Result<void> write_install_record(fs::path const& games_dir, Installed const& record, GameFileOps& files) {
    fs::path const game_dir = games_dir / record.id;
    fs::path const pending_file = game_dir / PENDING_RECORD;
    // The next start-up prefers "pending.json" to "install.json". A waiting record of another version must
    // not outlive the new "install.json" if this stops half-way, so it goes first; when it is this very
    // record it goes last, so that one of the two files names the new version throughout.
    if (auto waiting = read_installed(pending_file); waiting && *waiting != record)
        (void)files.remove_file(pending_file);
    QV_TRY(files.replace_file(game_dir / INSTALL_RECORD, serialize_installed(record)));
    (void)files.remove_file(pending_file);
    QV_ASSIGN_OR_RETURN(auto folders, files.list_folders(game_dir));
    for (auto const& name : folders)
        if (name != record.dir && !name.starts_with('.'))
            (void)files.remove_folder(game_dir / name);
    return {};
}

Result<void> commit_install(Games& games, Installed record) {
    if (!is_usable_record(record))
        return fail("This game's install record isn't valid.");
    auto claim = games.commits.claim(record.id);
    return commit_claimed(games, std::move(record));
}

Result<void> commit_install(Games& games, Installed record, CommitGate::Claim const& claim) {
    QV_CHECK(claim.id() == record.id);
    if (!is_usable_record(record))
        return fail("This game's install record isn't valid.");
    return commit_claimed(games, std::move(record));
}

void set_running_game(Games& games, std::optional<std::string> id) {
    auto former = games.running.with_lock(
        [&](std::optional<std::string>& running) { return std::exchange(running, std::move(id)); });
    if (!former || is_game_running(games, *former))
        return;
    // Under the claim the waiting record is read afresh: a commit that finished meanwhile may have replaced
    // it or made it current already, and switching in a stale copy would delete the newer version's files.
    auto claim = games.commits.claim(*former);
    auto waiting = pending_game(games, *former);
    if (!waiting || is_game_running(games, *former))
        return;
    if (auto done = commit_claimed(games, std::move(*waiting)); !done)
        std::fprintf(stderr, "Couldn't switch %s to its new version: %s\n", former->c_str(),
                     done.error().message().c_str());
}

bool is_game_running(Games const& games, std::string_view id) {
    return games.running.with_lock([&](std::optional<std::string> const& running) { return running == id; });
}

std::optional<std::string> running_game(Games const& games) {
    return games.running.snapshot();
}

std::optional<std::string> installed_version(Games const& games, std::string const& id) {
    return games.installed.with_lock([&](auto const& map) -> std::optional<std::string> {
        auto it = map.find(id);
        if (it == map.end())
            return std::nullopt;
        return it->second.version;
    });
}

std::optional<fs::path> installed_game_dir(Games const& games, std::string const& id) {
    auto record = copy_record(games.installed, id);
    if (!record)
        return std::nullopt;
    return games.dir / record->id / record->dir;
}

std::optional<Installed> pending_game(Games const& games, std::string const& id) {
    return copy_record(games.pending, id);
}

std::optional<GameFile> resolve_game_file(Games const& games, Installed const& record,
                                          std::string_view request_path) {
    if (!is_usable_record(record) || !is_safe_entry_path(request_path))
        return std::nullopt;
    std::string_view const entry = record.entry;
    std::size_t const slash = entry.rfind('/');
    std::string mapped;
    if (request_path == "game.html") {
        mapped = entry;
    } else if (request_path == "achievements.json" && record.achievements) {
        mapped = *record.achievements;
    } else {
        // The start page is served only as "game.html".
        std::string_view const entry_name = slash == std::string_view::npos ? entry : entry.substr(slash + 1);
        if (request_path == entry_name)
            return std::nullopt;
        if (slash != std::string_view::npos && slash > 0)
            mapped = std::string(entry.substr(0, slash + 1)) + std::string(request_path);
        else
            mapped = request_path;
    }
    fs::path full = games.dir / record.id / record.dir / mapped;
    std::error_code ec;
    if (!fs::is_regular_file(full, ec))
        return std::nullopt;
    return GameFile{std::move(full), std::string(content_type_for(mapped))};
}

std::optional<GameFile> game_file(Games const& games, std::string_view game_path,
                                  std::string_view request_path) {
    auto record = games.installed.with_lock([&](auto const& map) -> std::optional<Installed> {
        for (auto const& [id, r] : map)
            if (r.path == game_path)
                return r;
        return std::nullopt;
    });
    if (!record)
        return std::nullopt;
    return resolve_game_file(games, *record, request_path);
}

std::optional<GameFile> game_file_for_version(Games const& games, std::string const& id,
                                              std::string_view version, std::string_view request_path) {
    auto record = copy_record(games.installed, id);
    if (!record || record->version != version)
        return std::nullopt;
    return resolve_game_file(games, *record, request_path);
}

std::optional<std::string> read_hosted_notes(Games const& games, std::string const& id,
                                             std::string_view version, std::string const& name) {
    auto qualifies = [&](auto const& map) {
        auto it = map.find(id);
        return it != map.end() && it->second.version == version &&
               std::find(it->second.notes.begin(), it->second.notes.end(), name) != it->second.notes.end();
    };
    if (!games.installed.with_lock(qualifies) && !games.pending.with_lock(qualifies))
        return std::nullopt;
    // The names come from a record that passed `is_usable_record`, so they stay inside the game's folder.
    std::string const file = (name.empty() ? std::string("default") : name) + ".json";
    auto bytes = read_file(games.dir / id / std::string(version) / NOTES_FOLDER / file);
    if (!bytes)
        return std::nullopt;
    return std::move(*bytes);
}

std::uint64_t directory_size(fs::path const& folder) {
    std::uint64_t total = 0;
    auto add = [&total](std::uint64_t size) {
        total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
    };
    // A list of folders still to walk, so that a deep tree can't exhaust the stack.
    std::vector<fs::path> todo{folder};
    while (!todo.empty()) {
        fs::path const current = std::move(todo.back());
        todo.pop_back();
        std::error_code ec;
        fs::directory_iterator it(current, ec);
        if (ec)
            continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec)
                break;
            // The entry itself, never what a link points at: a link counts its own size, as the listing
            // gives it, and a linked folder is not walked.
            struct stat info {};
            if (::lstat(it->path().c_str(), &info) != 0)
                continue;
            if (S_ISDIR(info.st_mode))
                todo.push_back(it->path());
            else
                add(static_cast<std::uint64_t>(info.st_size));
        }
    }
    return total;
}

} // namespace quorvel::games
