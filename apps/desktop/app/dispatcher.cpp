/*
 * Routes each application command by name to a runner that reads its arguments and runs its body
 * on the runtime's workers. The call's command, arguments and responder are moved into a shared
 * Call, so the posted task owns them after the invocation is gone. The task reads the arguments
 * and rejects on a read failure; otherwise it runs the body inside guarded, so an exception still
 * produces a rejection. run answers with the body's Result, while run_deferred hands the responder
 * to the body to answer later.
 */
#include "apps/desktop/app/dispatcher.hpp"

#include "apps/desktop/app/app_commands.hpp"
#include "apps/desktop/app/command_args.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"

#include <exception>
#include <memory>
#include <string_view>

namespace quorvel::app {

namespace {

using Runner = void (*)(shell::App& app, shell::Invocation& invocation);

struct Command {
    std::string_view name;
    Runner run;
};

// What a task carries over from the main thread: the call's name, arguments and responder.
struct Call {
    std::string command;
    Json args;
    shell::CommandResponder responder;
};

// Moves the fields out of the invocation, leaving them moved-from. The shared pointer lets the
// lambda be copied while the Call stays a single object.
std::shared_ptr<Call> take_call(shell::Invocation& invocation) {
    return std::make_shared<Call>(
        Call{std::move(invocation.command), std::move(invocation.args), std::move(invocation.responder)});
}

void answer(shell::CommandResponder& responder, Result<Json> result) {
    if (result)
        responder.resolve(std::move(*result));
    else
        responder.reject(result.error().message());
}

// A body that throws still answers its page.
template <class F> void guarded(shell::CommandResponder& responder, std::string const& command, F&& body) {
    try {
        body();
    } catch (std::exception const& e) {
        responder.reject("The command " + command + " failed: " + e.what());
    } catch (...) {
        responder.reject("The command " + command + " failed.");
    }
}

// Reads the arguments on a worker, then hands them to `body` with the call's responder.
template <class Args, class Body> void start_task(shell::App& app, shell::Invocation& invocation, Body body) {
    // app is captured by reference, so the App must outlive every posted task; body is copied into
    // the lambda.
    app.runtime().post([&app, call = take_call(invocation), body] {
        guarded(call->responder, call->command, [&] {
            // Reading the arguments also runs inside guarded, so a throw while reading is answered
            // too.
            auto args = Args::read(ArgReader(call->command, call->args));
            if (!args) {
                call->responder.reject(args.error().message());
                return;
            }
            body(app, std::move(*args), call->responder);
        });
    });
}

// Commands that answer when their body returns.
template <class Args, Result<Json> (*Body)(shell::App&, Args const&)>
void run(shell::App& app, shell::Invocation& invocation) {
    // Body is a template argument, so run<Args, Body> is a plain function whose address fits the
    // Runner pointer type used in the table.
    start_task<Args>(app, invocation, [](shell::App& a, Args args, shell::CommandResponder& responder) {
        answer(responder, Body(a, args));
    });
}

// Commands that keep their responder and answer later (when a download ends, when a sign-in comes back, when
// the update server has answered).
template <class Args, void (*Body)(shell::App&, Args, shell::CommandResponder)>
void run_deferred(shell::App& app, shell::Invocation& invocation) {
    start_task<Args>(app, invocation, [](shell::App& a, Args args, shell::CommandResponder& responder) {
        // The responder is moved into the body, which leaves the Call's responder moved-from; from
        // here on the body is the one that answers.
        Body(a, std::move(args), std::move(responder));
    });
}

// invoke_handler searches this table linearly and stops at the first match, so with a duplicate
// name the earlier entry wins.
constexpr Command APP_COMMANDS[] = {
    {"app_info", &run<NoArgs, &app_info>},
    {"app_settings_open", &run<AppSettingsOpenArgs, &app_settings_open>},
    {"component_install", &run_deferred<IdArgs, &component_install>},
    {"component_remove", &run<IdArgs, &component_remove>},
    {"component_status", &run_deferred<IdArgs, &component_status>},
    {"game_cancel", &run<IdArgs, &game_cancel>},
    {"game_install", &run_deferred<GameInstallArgs, &game_install>},
    {"game_remove", &run<IdArgs, &game_remove>},
    {"game_running", &run<GameRunningArgs, &game_running>},
    {"games_downloads", &run<NoArgs, &games_downloads>},
    {"games_folder_open", &run<NoArgs, &games_folder_open>},
    {"games_installed", &run<NoArgs, &games_installed>},
    {"orx_open", &run<NoArgs, &orx_open>},
    {"played_clear", &run<NoArgs, &played_clear>},
    {"sign_in", &run_deferred<NoArgs, &sign_in>},
    {"startup_get", &run<NoArgs, &startup_get>},
    {"startup_set", &run<StartupSetArgs, &startup_set>},
    {"storage_info", &run<NoArgs, &storage_info>},
    {"update_check", &run_deferred<NoArgs, &update_check>},
    {"update_install", &run_deferred<NoArgs, &update_install>},
    {"window_fullscreen", &run<WindowFullscreenArgs, &window_fullscreen>},
};

} // namespace

bool invoke_handler(shell::App& app, shell::Invocation& invocation) {
    for (auto const& command : APP_COMMANDS) {
        if (command.name == invocation.command) {
            command.run(app, invocation);
            return true;
        }
    }
    return false;
}

} // namespace quorvel::app
