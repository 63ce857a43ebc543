#pragma once

// The Hub's own web files, and the two forms of a request's path the scheme works with. The Hub's files are
// small and answered whole, without range support. Any thread; the file functions block on the disk.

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

// QUORVEL_HUB_DIR when set and not empty, else the resource folder's "hub", else the empty path (the working
// folder).
std::filesystem::path hub_dir(shell::App& app);

// The Hub's "index.html" with 200, or 500 with the missing-Hub text.
shell::SchemeResponse hub_index_response(shell::App& app);
shell::SchemeResponse hub_index_response(std::filesystem::path const& hub);

} // namespace quorvel::site
