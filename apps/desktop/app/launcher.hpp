#pragma once

// The editor component's launcher pages under the "orx-launcher" scheme, answered from the installed
// component's "launcher" folder with a fixed content-security policy. Answered synchronously on the main
// thread: the launcher's files are small static files.

#include "apps/desktop/components/component.hpp"
#include "shell/responders.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::shell {
class App;
}

namespace quorvel::app {

using components::component_dir;

struct LauncherFile {
    int status = 200;
    std::string content_type;
    std::string body;
};

// The largest launcher file served. The launcher is a page with its scripts, styles, images and fonts, read
// whole on the main thread for each request: far above what such files need, and a bound on what one request
// can make that thread read.
inline constexpr std::uint64_t LAUNCHER_FILE_LIMIT = 16 * 1024 * 1024;

// The file for a request path (not percent-decoded): leading "/" removed, empty meaning "index.html", then
// checked as a safe relative path. Missing, unreadable, refused, not a regular file (a FIFO, a device) or
// larger than LAUNCHER_FILE_LIMIT: 404 "Not found", at once.
LauncherFile launcher_file(std::filesystem::path const& component_folder, std::string_view request_path);

inline constexpr std::string_view LAUNCHER_CSP =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src ipc: http://ipc.localhost";

shell::SchemeResponse launcher_protocol_handler(shell::App& app, shell::SchemeRequest const& request);

// The path of a request URL, unchanged (no percent-decoding, no query); "/" when it has none.
std::string request_path(std::string_view url);

} // namespace quorvel::app
