/*
 * Command bodies the dispatcher runs, reading shared state and forwarding to the components,
 * sign-in and downloads layers. Commands that can answer at once return a Result<Json>; those
 * whose answer comes later take the caller's responder and hand it on, either as it is or wrapped
 * by answer_to into the callback the components layer answers through. No body here keeps state of
 * its own: each reaches shared objects through the accessors in app_state.
 */
#include "apps/desktop/app/app_commands.hpp"

#include "apps/desktop/app/app_state.hpp"
#include "apps/desktop/components/commands.hpp"
#include "apps/desktop/downloads/game_commands_app.hpp"
#include "apps/desktop/remote/remote.hpp"
#include "apps/desktop/site/sign_in.hpp"
#include "base/json.hpp"
#include "config/app_context.hpp"
#include "config/platform_constants.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"

#include <memory>

namespace quorvel::app {

// Builds a three-key object: the package version from the application context, the platform
// constant and the site URL the remote object holds. It takes no arguments and returns no failure.
Result<Json> app_info(shell::App& app, NoArgs const&) {
    Json info = Json::object();
    info["version"] = context_state(app)->package.version.to_string();
    info["platform"] = std::string(config::APP_INFO_PLATFORM);
    info["remote"] = remote_state(app)->url;
    return info;
}

// The window is looked up by the label "main" whatever window asked, so it acts on the main window
// and fails with "No main window." once that is closed. Asking twice for the same state succeeds
// both times, and the answer is null.
Result<Json> window_fullscreen(shell::App& app, WindowFullscreenArgs const& args) {
    auto const main = app.window("main");
    if (!main)
        return fail("No main window.");
    QV_TRY(main->set_fullscreen(args.on));
    return Json(nullptr);
}

namespace {
// The component commands answer from a coroutine, once the site has answered.
components::Answer answer_to(shell::CommandResponder responder) {
    // The responder is moved into a shared pointer so every copy of the returned callback answers
    // through the one responder.
    auto held = std::make_shared<shell::CommandResponder>(std::move(responder));
    return [held](Result<Json> result) {
        // A success resolves with the JSON value; a failure rejects with only the error's message.
        if (result)
            held->resolve(std::move(*result));
        else
            held->reject(result.error().message());
    };
}
} // namespace

void component_install(shell::App& app, IdArgs args, shell::CommandResponder responder) {
    components::component_install(app, std::move(args.id), answer_to(std::move(responder)));
}
Result<Json> component_remove(shell::App& app, IdArgs const& args) {
    return components::component_remove(app, args.id);
}
void component_status(shell::App& app, IdArgs args, shell::CommandResponder responder) {
    components::component_status(app, std::move(args.id), answer_to(std::move(responder)));
}
Result<Json> orx_open(shell::App& app, NoArgs const&) {
    return components::orx_open(app);
}
void sign_in(shell::App& app, NoArgs, shell::CommandResponder responder) {
    auto const sign_ins = sign_ins_state(app);
    // The counter is shared through the state object that holds it, which stays alive with it.
    auto counter = std::shared_ptr<std::atomic<std::uint64_t>>(sign_ins, &sign_ins->counter);
    site::sign_in(app, std::move(counter), std::move(responder));
}

void game_install(shell::App& app, GameInstallArgs args, shell::CommandResponder responder) {
    downloads::game_install(app,
                            downloads::GameInstallRequest{std::move(args.id), std::move(args.version),
                                                          std::move(args.download), args.auto_,
                                                          std::move(args.notes)},
                            std::move(responder));
}
Result<Json> game_cancel(shell::App& app, IdArgs const& args) {
    return downloads::game_cancel(app, args.id);
}
Result<Json> game_remove(shell::App& app, IdArgs const& args) {
    return downloads::game_remove(app, args.id);
}
Result<Json> game_running(shell::App& app, GameRunningArgs const& args) {
    return downloads::game_running(app, args.id);
}
Result<Json> games_downloads(shell::App& app, NoArgs const&) {
    return downloads::games_downloads(app);
}
Result<Json> games_installed(shell::App& app, NoArgs const&) {
    return downloads::games_installed(app);
}

} // namespace quorvel::app
