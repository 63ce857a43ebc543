#pragma once

// The Hub's own web files, and the two forms of a request's path the scheme works with. The Hub's files are
// small and answered whole, without range support. Any thread; the file functions block on the disk.

#include "base/result.hpp"
#include "base/utf8.hpp"
#include "config/page_routes.hpp"
#include "shell/responders.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::shell {
class App;
}

namespace quorvel::site {

inline constexpr std::string_view HUB_DIR_ENV = "QUORVEL_HUB_DIR";
inline constexpr std::string_view MISSING_HUB_TEXT =
    "The Hub is missing from this app. Run `bun run stage` in apps/desktop.";

// A request URL taken apart without normalising anything: the path exactly as it arrived (still
// percent-encoded; "/" when empty) and the query after "?" (present but empty for a lone "?").
struct RequestTarget {
    std::string path;
    std::optional<std::string> query;
};
RequestTarget split_request_url(std::string_view url);

// The path every routing decision and local look-up uses (shared with the access check).
using config::routing_path;
using quorvel::to_valid_utf8;

struct SiteFile {
    std::string bytes;
    std::string content_type;
};

// A file of `root` by URL path (leading "/" dropped, a folder meaning its "index.html"), or nothing when the
// path is not a safe relative path or the file can't be read.
std::optional<SiteFile> read_site_file(std::filesystem::path const& root, std::string_view url_path);

// Whether read_site_file would find a file there, without reading it: a regular file that opens for reading.
bool has_site_file(std::filesystem::path const& root, std::string_view url_path);

// The same, telling a file that is not there (or that this user may not read) from one the system can't open
// right now: for the latter (no descriptor left, an I/O error) it fails with the system's reason.
Result<std::optional<SiteFile>> find_site_file(std::filesystem::path const& root, std::string_view url_path);

// The answer (500) for a Hub file that is there but can't be read: the start of its text, then the reason.
inline constexpr std::string_view UNREADABLE_HUB_TEXT = "Quorvel can't read the Hub's files";
shell::SchemeResponse unreadable_hub_response(UserError const& cause);

// QUORVEL_HUB_DIR when set and not empty, else the resource folder's "hub", else the empty path (the working
// folder).
std::filesystem::path hub_dir(shell::App& app);

// The Hub's "index.html" with 200, or 500 with the missing-Hub text (or with the reason it can't be read).
shell::SchemeResponse hub_index_response(shell::App& app);
shell::SchemeResponse hub_index_response(std::filesystem::path const& hub);

} // namespace quorvel::site
