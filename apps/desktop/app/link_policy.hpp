#pragma once

// What the application's own windows ("main" and "app-settings") may load, and where other links go.
// They stay on the application's pages; links that leave them open in the default browser, and links to the
// application's own pages are re-targeted onto the site. Pure functions; the handlers that use them run on
// the main thread.

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::app {

// "blob", "data", "about" and "quorvel" URLs, and the Windows form of our origin (http://quorvel.localhost).
bool is_internal_url(std::string_view url);

// Internal "about" URLs, and internal URLs whose path begins with "/app-settings/".
bool is_settings_url(std::string_view url);

// The URL to hand the default browser for a link that leaves a window, or nothing when nothing opens:
// our own pages become the same path, query and fragment on the site's base URL; other internal schemes and
// schemes other than http(s) open nothing.
std::optional<std::string> browser_target(std::string_view site_base_url, std::string_view url);

// Pages of ours addressed by the Windows host name load from our own scheme instead: a real network address
// on this system, http://quorvel.localhost is never treated as ours. Gives the "quorvel://localhost/..." URL
// to load instead, or nothing for every other URL.
std::optional<std::string> own_scheme_form(std::string_view url);

} // namespace quorvel::app
