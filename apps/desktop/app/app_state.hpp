#pragma once

// The application's shared state objects that belong to no other layer, and the accessors through which
// command bodies, scheme handlers and tasks reach every shared state object. Accessors may be called from
// any thread; asking for an object that was never placed ends the process naming its type.

#include "shell/app.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "apps/desktop/components/components_state.hpp"
#include "base/guarded.hpp"

namespace quorvel::config {
struct AppContext;
}
namespace quorvel::games {
struct Games;
}
namespace quorvel::played {
struct Played;
}
namespace quorvel::remote {
class Remote;
}

namespace quorvel::app {

// The counter of sign-in attempts: a newer attempt supersedes an older one.
struct SignIns {
    std::atomic<std::uint64_t> counter{0};
};

using components::Components;

std::shared_ptr<Components> components_state(shell::App& app);
std::shared_ptr<SignIns> sign_ins_state(shell::App& app);
std::shared_ptr<remote::Remote> remote_state(shell::App& app);
std::shared_ptr<games::Games> games_state(shell::App& app);
std::shared_ptr<played::Played> played_state(shell::App& app);
std::shared_ptr<config::AppContext const> context_state(shell::App& app);

} // namespace quorvel::app
