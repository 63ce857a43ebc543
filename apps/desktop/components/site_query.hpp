#pragma once

// What the site offers of a component, and the status the Hub's pages show for one. Both block their thread
// (a worker) for one request to the site.

#include "apps/desktop/components/component.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::remote {
struct Remote;
}
namespace quorvel::shell {
class App;
}

namespace quorvel::components {

// The one code of every failure to ask the site.
inline constexpr std::string_view OFFLINE_CODE = "offline";

// The build the site offers for component `id` on this computer, nothing when it has none (404), or a failure
// with the code "offline" for everything else: no answer, another status (redirects included), a body that
// isn't a build.
Result<std::optional<Build>> fetch_build(remote::Remote const& remote, std::string_view id);

// The answer of "component_status": {"installed", "available", "missing"}. Fails only for an unknown id.
Result<Json> component_status(shell::App& app, std::string const& id);

} // namespace quorvel::components
