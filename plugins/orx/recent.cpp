/*
 * Keeps the list of recently opened directories as a JSON array in the app's data directory,
 * newest first and capped at RECENT_LIMIT. load_recent treats a missing data directory, an
 * unreadable file or malformed content as an empty list. Each change reloads the list, edits it
 * and rewrites it through save_recent. recent_with_versions adds, for display, a version read from
 * a manifest inside each directory.
 */
#include "plugins/orx/recent.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "shell/app.hpp"

#include <chrono>

namespace quorvel::orx {

std::uint64_t now_millis() {
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before the epoch yields 0 rather than a wrapped unsigned value.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::optional<std::filesystem::path> recent_file_path(shell::App& app) {
    auto dir = app.paths().data_dir();
    if (!dir)
        return std::nullopt;
    return *dir / "recent.json";
}

// Parsing is all or nothing: one malformed entry rejects the whole list. "opened" may be absent or
// null; otherwise it must be an unsigned integer, so -5 or 1.5 rejects the list.
std::optional<std::vector<Recent>> parse_recent(std::string_view text) {
    auto value = parse_json(text);
    if (!value || !value->is_array())
        return std::nullopt;
    std::vector<Recent> list;
    for (Json const& item : *value) {
        if (!item.is_object())
            return std::nullopt;
        auto const dir = item.find("dir");
        auto const name = item.find("name");
        if (dir == item.end() || !dir->is_string() || name == item.end() || !name->is_string())
            return std::nullopt;
        Recent entry{dir->get<std::string>(), name->get<std::string>(), std::nullopt};
        if (auto const opened = item.find("opened"); opened != item.end() && !opened->is_null()) {
            if (!opened->is_number_unsigned())
                return std::nullopt;
            entry.opened = opened->get<std::uint64_t>();
        }
        list.push_back(std::move(entry));
    }
    return list;
}

namespace {
Json entry_json(Recent const& entry) {
    Json out = Json::object();
    out["dir"] = entry.dir;
    out["name"] = entry.name;
    // A missing time is omitted rather than written as null; parse_recent accepts both forms.
    if (entry.opened)
        out["opened"] = *entry.opened;
    return out;
}
} // namespace

std::string render_recent(std::vector<Recent> const& list) {
    Json out = Json::array();
    for (auto const& entry : list)
        out.push_back(entry_json(entry));
    return dump_json(out, 2);
}

std::vector<Recent> load_recent(shell::App& app) {
    auto const path = recent_file_path(app);
    if (!path)
        return {};
    auto const text = read_file(*path);
    if (!text)
        return {};
    // A malformed file reads as empty, and the next save overwrites it.
    return parse_recent(*text).value_or(std::vector<Recent>{});
}

void save_recent(shell::App& app, std::vector<Recent> const& list) {
    auto const path = recent_file_path(app);
    if (!path)
        return;
    std::error_code ec;
    // A failure here is ignored; the write that follows then fails, and that result is discarded
    // too.
    std::filesystem::create_directories(path->parent_path(), ec);
    // Written under a temporary name and renamed, so that a crash never leaves half a list.
    (void)write_file_atomic(*path, render_recent(list));
}

void remove_recent_dir(std::vector<Recent>& list, std::string const& dir) {
    // Directories are compared as exact strings, so two spellings of the same directory count as
    // different entries.
    std::erase_if(list, [&](Recent const& entry) { return entry.dir == dir; });
}

// Reopening an existing directory moves it to the front: [A, B, C] becomes [B, A, C]. The oldest
// entries fall off past RECENT_LIMIT.
void record_recent_open(shell::App& app, std::string const& dir, std::string const& name) {
    auto list = load_recent(app);
    remove_recent_dir(list, dir);
    list.insert(list.begin(), Recent{dir, name, now_millis()});
    if (list.size() > RECENT_LIMIT)
        list.resize(RECENT_LIMIT);
    save_recent(app, list);
}

std::optional<std::string> package_version(std::filesystem::path const& dir) {
    // The first file is tried first. package.json is read only when the first is missing,
    // unparsable, not an object or has no string version.
    for (char const* file : {"zelmar.manifest.json", "package.json"}) {
        auto const text = read_regular_file(dir / file, VERSION_FILE_LIMIT);
        if (!text)
            continue;
        auto const value = parse_json(*text);
        if (!value || !value->is_object())
            continue;
        auto const version = value->find("version");
        if (version != value->end() && version->is_string())
            return version->get<std::string>();
    }
    return std::nullopt;
}

Json recent_with_versions(std::vector<Recent> const& list) {
    Json out = Json::array();
    for (auto const& entry : list) {
        Json view = entry_json(entry);
        auto const version = package_version(entry.dir);
        view["version"] = version ? Json(*version) : Json(nullptr);
        out.push_back(std::move(view));
    }
    return out;
}

Result<Json> recent_command(shell::App& app) {
    return recent_with_versions(load_recent(app));
}

// The file is rewritten even when no entry matched, and the result is always null.
Result<Json> forget_command(shell::App& app, std::string const& dir) {
    auto list = load_recent(app);
    remove_recent_dir(list, dir);
    save_recent(app, list);
    return Json(nullptr);
}

} // namespace quorvel::orx
