#pragma once

// What the site offers of a component, and the status the Hub's pages show for one. The site is asked
// asynchronously: no thread waits for its answer.

#include "apps/desktop/components/component.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"

#include <functional>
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

// How a component command answers: called once, on a worker, with the answer or the message for the user.
using Answer = std::function<void(Result<Json>)>;

// "component_status": answers {"installed", "available", "missing"}. Fails only for an unknown id. Starts on
// the run time and returns at once.
void component_status(shell::App& app, std::string id, Answer answer);

} // namespace quorvel::components
