#pragma once

// The recent-games list: the game folders last opened in the editor, newest first, at most 12, kept in
// "recent.json" in the application's data folder. Every operation reads the file afresh and writes the whole
// list back; nothing stays in memory. No operation reports an error: a damaged file reads as an empty list.
// Blocking file operations; any thread but the main one.

#include "base/json_fwd.hpp"
#include "base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::shell {
class App;
}

namespace quorvel::orx {

inline constexpr std::size_t RECENT_LIMIT = 12;

struct Recent {
    std::string dir;
    std::string name;
    std::optional<std::uint64_t> opened;
    bool operator==(Recent const&) const = default;
};

std::optional<std::filesystem::path> recent_file_path(shell::App& app);
std::vector<Recent> load_recent(shell::App& app);
void save_recent(shell::App& app, std::vector<Recent> const& list);
// Removes every entry whose folder text equals `dir`, byte for byte.
void remove_recent_dir(std::vector<Recent>& list, std::string const& dir);
void record_recent_open(shell::App& app, std::string const& dir, std::string const& name);

// A game folder's version file is read only when it is a regular file of at most this many bytes.
inline constexpr std::uint64_t VERSION_FILE_LIMIT = 1024 * 1024;

// The game's version text: "version" of "zelmar.manifest.json", else of "package.json", when it is a string.
std::optional<std::string> package_version(std::filesystem::path const& dir);
// The list as the page sees it: each entry's keys followed by "version".
Json recent_with_versions(std::vector<Recent> const& list);

// The list's file contents: pretty-printed with two spaces, no line break at the end.
std::string render_recent(std::vector<Recent> const& list);
// The list a file's contents hold, or nothing when they aren't a JSON array of valid entries.
std::optional<std::vector<Recent>> parse_recent(std::string_view text);

// Milliseconds since the Unix epoch; 0 when the clock is set before it.
std::uint64_t now_millis();

// Commands "recent" and "forget".
Result<Json> recent_command(shell::App& app);
Result<Json> forget_command(shell::App& app, std::string const& dir);

} // namespace quorvel::orx
