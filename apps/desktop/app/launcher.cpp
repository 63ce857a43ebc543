/*
 * Serves the editor component's launcher files for its custom scheme. The raw path of the request
 * URL is mapped to a file under the component's "launcher" folder and read whole, up to a size
 * limit. The file is returned with a content type taken from its name and with fixed security and
 * caching headers. Every refusal or read failure becomes the same 404.
 */
#include "apps/desktop/app/launcher.hpp"

#include "apps/desktop/games/content_type.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/url.hpp"
#include "shell/app.hpp"

namespace quorvel::app {

LauncherFile launcher_file(std::filesystem::path const& component_folder, std::string_view request_path) {
    // Every leading slash goes, so "//x" and "/x" both name x, and "/" alone names index.html.
    while (request_path.starts_with('/'))
        request_path.remove_prefix(1);
    std::string const rest = request_path.empty() ? std::string("index.html") : std::string(request_path);
    LauncherFile not_found{404, "text/plain; charset=utf-8", "Not found"};
    if (!is_safe_relative_path(rest) || rest.find('\0') != std::string::npos)
        return not_found;
    auto bytes = read_regular_file(component_folder / "launcher" / rest, LAUNCHER_FILE_LIMIT);
    if (!bytes)
        return not_found;
    return {200, std::string(games::content_type_for(rest)), std::move(*bytes)};
}

std::string request_path(std::string_view url) {
    auto const parsed = Url::parse(url);
    if (!parsed || parsed->path.empty())
        return "/";
    return parsed->path;
}

shell::SchemeResponse launcher_protocol_handler(shell::App& app, shell::SchemeRequest const& request) {
    auto file = launcher_file(component_dir(app.config().identifier, "orx"), request_path(request.url));
    shell::SchemeResponse response;
    response.status = file.status;
    response.headers = {{"Content-Type", file.content_type},
                        {"Content-Security-Policy", std::string(LAUNCHER_CSP)},
                        {"Cache-Control", "no-cache"}};
    response.body = std::move(file.body);
    return response;
}

} // namespace quorvel::app
