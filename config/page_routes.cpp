/*
 * Sorts a decoded request path into a page route and tells whether the page at a path is one of
 * the Hub's own. Both answers use the same "/api/" test and the same rules past the Hub's files.
 * page_route asks the caller's Hub-file test before those rules; is_hub_document asks it only when
 * they give neither the Hub's index nor its root.
 */
#include "config/page_routes.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace quorvel::config {

namespace {

// The rules after the Hub's files: "/g/" and then a game's path followed by a file path, the Hub's index
// for everything else.
PageRoute route_past_hub_files(std::string_view d) {
    // Only the slashes are counted. "/g/a/1/x" has two after "/g/" and is a game version, while
    // "/g/a/1" has one and is not found.
    if (d.starts_with("/g/")) {
        std::string_view const rest = d.substr(3);
        auto const first = rest.find('/');
        if (first == std::string_view::npos || rest.find('/', first + 1) == std::string_view::npos)
            return PageRoute::not_found;
        return PageRoute::game_version;
    }
    while (d.starts_with('/'))
        d.remove_prefix(1);
    auto const slash = d.find('/');
    if (slash == std::string_view::npos)
        return d.empty() ? PageRoute::not_found : PageRoute::hub_index;
    std::string_view const rest = d.substr(slash + 1);
    return rest.empty() || rest == "index.html" ? PageRoute::hub_index : PageRoute::game_file;
}

bool is_site_path(std::string_view d) {
    return d.starts_with("/api/");
}

} // namespace

std::string routing_path(std::string_view received_path) {
    return to_valid_utf8(percent_decode(received_path));
}

PageRoute page_route(std::string_view routing_path, HubFileTest const& hub_has_file) {
    if (is_site_path(routing_path))
        return PageRoute::site;
    if (hub_has_file && hub_has_file())
        return PageRoute::hub_file;
    return route_past_hub_files(routing_path);
}

bool is_hub_document(std::string_view routing_path, HubFileTest const& hub_has_file) {
    if (is_site_path(routing_path))
        return false;
    auto const past = route_past_hub_files(routing_path);
    bool const root = past == PageRoute::not_found && !routing_path.starts_with("/g/");
    if (past == PageRoute::hub_index || root)
        return true;
    return hub_has_file && hub_has_file();
}

} // namespace quorvel::config
