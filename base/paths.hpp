#pragma once

// The one gate for paths that come from outside (URLs, package entries, page arguments) before they are
// joined to a folder. Pure; any thread.

#include <string_view>

namespace quorvel {

// True for a plain relative "/"-separated path that can't reach outside the folder it is joined to: no "\",
// no ":", no NUL byte, no leading "/", no ".." part and no "." as the first part. Empty parts and later "."
// parts are passed over; the empty path names the folder itself and is accepted.
bool is_safe_relative_path(std::string_view path);

} // namespace quorvel
