/*
 * Each accessor returns the one object of its type that the application holds, looked up by type
 * through App::state; the accessors hold no state themselves.
 */
#include "apps/desktop/app/app_state.hpp"

#include "apps/desktop/games/games.hpp"
#include "apps/desktop/played/played.hpp"
#include "apps/desktop/remote/remote.hpp"
#include "config/app_context.hpp"

namespace quorvel::app {

std::shared_ptr<Components> components_state(shell::App& app) { return app.state<Components>(); }
std::shared_ptr<SignIns> sign_ins_state(shell::App& app) { return app.state<SignIns>(); }
std::shared_ptr<remote::Remote> remote_state(shell::App& app) { return app.state<remote::Remote>(); }
std::shared_ptr<games::Games> games_state(shell::App& app) { return app.state<games::Games>(); }
std::shared_ptr<played::Played> played_state(shell::App& app) {
    return app.state<played::Played>();
}
// The context is handed out as const, so callers can read it but not change it.
std::shared_ptr<config::AppContext const> context_state(shell::App& app) {
    return app.state<config::AppContext>();
}

} // namespace quorvel::app
