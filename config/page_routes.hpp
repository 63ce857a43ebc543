#pragma once

// How the "quorvel" scheme's routing sorts a request by its path. The scheme's handler answers by it, and
// the access check asks it whether a page is one of the Hub's own documents, so that the two can never
// disagree about what a page is. Pure, but for the caller's test of the Hub's folder; any thread.

#include <functional>
#include <string>
#include <string_view>

namespace quorvel::config {

// The rule that answers a request, in the order the routing tries them.
enum class PageRoute {
    site,         // "/api/...": release notes kept with a game, else the site
    hub_file,     // a file of the Hub's folder
    game_version, // "/g/<id>/<version>/<file>": installed, played, else the site's hosted copy
    game_file,    // "<game path>/<file>": an installed game's file, else the site's hosted copy
    hub_index,    // the Hub's "index.html"
    not_found,    // "/" (or only slashes) with no Hub file, or "/g/" with fewer than three parts
};

// The path every routing decision and local look-up uses: the received path (still percent-encoded) with
// its "%XX" escapes decoded and the bytes read as UTF-8, each invalid sequence becoming U+FFFD.
std::string routing_path(std::string_view received_path);

// Whether the Hub's folder holds a file for the routing path being sorted. Asked at most once, and only for
// paths outside "/api/".
using HubFileTest = std::function<bool()>;

// The rule that answers `routing_path`.
PageRoute page_route(std::string_view routing_path, HubFileTest const& hub_has_file);

// Whether the document the routing serves at `routing_path` is one of the Hub's own: a Hub file or the Hub's
// index (the Hub's root counts as its own when it has no file, since its 404 answer holds no page). Game
// files, kept and hosted copies and forwarded paths are not. The Hub's folder is only looked at when the
// path would otherwise reach a game or the site.
bool is_hub_document(std::string_view routing_path, HubFileTest const& hub_has_file);

} // namespace quorvel::config
