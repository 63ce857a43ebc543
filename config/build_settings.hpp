#pragma once

// Settings fixed when the program is built (CMake cache variables), never overridden at run time.

#include <string_view>

namespace quorvel::config {

// The site's base URL when the environment names no other: https, no path, no trailing "/".
std::string_view built_in_site_base_url();

// The download server's base URL when the environment names no other.
std::string_view built_in_downloads_base_url();

// The key that every downloaded update's signature must verify against: the base64 text of a minisign
// public-key file (its comment line, then its key line).
std::string_view update_public_key();

// The update endpoint's path on the site; the updater fills in the placeholders before it asks.
inline constexpr std::string_view UPDATE_ENDPOINT_PATH =
    "/api/app-updates/{{target}}-{{arch}}/{{current_version}}";

} // namespace quorvel::config
