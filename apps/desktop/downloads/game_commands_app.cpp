/*
 * Adapts the plain game commands to the shell application. Each wrapper fetches the shared
 * `Downloads` or `Games` from the app's state and forwards to the plain command.
 * `connect_downloads` fills the queue's hooks: events go to every window, progress goes to the
 * taskbar of "main", started jobs go to workers built from the environment, and blocking writes go
 * to the run time's blocking pool.
 */
#include "apps/desktop/downloads/game_commands_app.hpp"

#include "apps/desktop/downloads/download_worker.hpp"
#include "base/json.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"

namespace quorvel::downloads {

namespace {

// Maps each queue progress state to the shell state of the same name; the return after the switch
// covers any value outside the four enumerators and shows it as no progress.
shell::ProgressState to_shell(QueueProgress::State state) {
    switch (state) {
    case QueueProgress::State::none:
        return shell::ProgressState::none;
    case QueueProgress::State::normal:
        return shell::ProgressState::normal;
    case QueueProgress::State::indeterminate:
        return shell::ProgressState::indeterminate;
    case QueueProgress::State::paused:
        return shell::ProgressState::paused;
    }
    return shell::ProgressState::none;
}

} // namespace

void connect_downloads(shell::App& app, std::shared_ptr<Downloads> const& downloads,
                       std::shared_ptr<DownloadWorkerEnv> env) {
    // Workers built from `env` read the app's run time, so it is set before `env` is moved into
    // the worker starter below. A sleeper already present in `env` is kept; only an empty one gets
    // the real sleeper.
    env->runtime = &app.runtime();
    if (!env->sleep)
        env->sleep = real_sleeper();
    // These hooks capture `app` by reference, so the app must outlive every use of them by the
    // queue.
    downloads->hooks.emit_all = [&app](std::string const& event, Json const& payload) {
        app.emit_all(event, payload);
    };
    downloads->hooks.show_progress = [&app](QueueProgress progress) {
        // With no window labelled "main" the update is dropped, and the result of setting the
        // taskbar is ignored.
        if (auto main = app.window("main"))
            (void)main->set_taskbar_progress(to_shell(progress.state), progress.percent);
    };
    downloads->hooks.start_worker = worker_starter(downloads, std::move(env));
    downloads->hooks.run_blocking = [&app](std::function<void()> write) {
        app.runtime().post_blocking(std::move(write));
    };
}

void game_install(shell::App& app, GameInstallRequest request, shell::CommandResponder responder) {
    // The responder is held through a `shared_ptr` so the copyable answer closure can carry it
    // past this call to whichever thread ends the job.
    auto shared = std::make_shared<shell::CommandResponder>(std::move(responder));
    game_install(*app.state<Downloads>(), std::move(request), [shared](Result<games::Installed> outcome) {
        // A failure rejects with only the error's message text.
        if (outcome)
            shared->resolve(games::installed_to_json(*outcome));
        else
            shared->reject(outcome.error().message());
    });
}

Result<Json> game_cancel(shell::App& app, std::string const& id) {
    return game_cancel(*app.state<Downloads>(), id);
}

Result<Json> games_downloads(shell::App& app) {
    return games_downloads(*app.state<Downloads>());
}

Result<Json> games_installed(shell::App& app) {
    return games_installed(*app.state<games::Games>());
}

Result<Json> game_remove(shell::App& app, std::string const& id) {
    return game_remove(*app.state<Downloads>(), *app.state<games::Games>(), id);
}

Result<Json> game_running(shell::App& app, std::optional<std::string> id) {
    return game_running(*app.state<Downloads>(), *app.state<games::Games>(), std::move(id));
}

} // namespace quorvel::downloads
