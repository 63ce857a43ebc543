/*
 * Registers the ORX plug-in with the shell and runs its commands and event handlers. Each
 * invocation is matched by name against a fixed table, packed into a shared `Call` and posted to
 * the run time's workers or to its blocking pool. There `run_body` reads the arguments and answers
 * the responder, either at once or later. A destroyed game window has its editor stopped, and
 * every other run event stops all editors together. Each download gets a free file name when it is
 * requested, is remembered by its URL, and is revealed once it succeeds.
 */
#include "plugins/orx/orx.hpp"

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/url.hpp"
#include "platform/dialogs.hpp"
#include "platform/notifications.hpp"
#include "platform/opener.hpp"
#include "plugins/orx/bridge.hpp"
#include "plugins/orx/open_game.hpp"
#include "plugins/orx/recent.hpp"
#include "plugins/orx/state.hpp"
#include "plugins/orx/text_util.hpp"
#include "runtime/runtime.hpp"
#include "shell/window.hpp"

#include <exception>
#include <memory>

namespace quorvel::orx {

namespace {

// The key built from this prefix, such as "plugin:orx|forget", is the name that `ArgReader` uses
// in its argument errors and that exception rejections use.
constexpr std::string_view PREFIX = "plugin:orx|";

// Where a body runs: a worker, or the blocking pool for bodies that wait on the user, a child process or a
// file that may not answer, so that they never hold the run time's workers.
enum class Runs { worker, blocking };

// This is one invocation, moved out of the shell's `Invocation`. It is held by a shared pointer so
// that a `LaterBody`'s answer can still reach the responder after `run_body` has returned.
struct Call {
    std::string key;
    Json args;
    std::string window_label;
    shell::CommandResponder responder;
};

using Body = Result<Json> (*)(shell::App& app, Call const& call, ArgReader const& args);
// Hears a body's result, once, on any thread.
using Answer = std::function<void(Result<Json>)>;
// A body that hands its work on and has `answer` called once when it ends, from any thread.
using LaterBody = void (*)(shell::App& app, Call const& call, ArgReader const& args, Answer answer);

// When `later` is set, `body` is null, and `run_body` checks `later` first.
struct Command {
    std::string_view name;
    Runs runs;
    Body body;
    LaterBody later = nullptr; // in place of `body`
};

// A value resolves the call. An error rejects it with the error's message text.
void answer_call(Call& call, Result<Json> result) {
    if (result)
        call.responder.resolve(std::move(*result));
    else
        call.responder.reject(result.error().message());
}

// A command waits in a queue, so its window may be gone by the time it runs. The body then fails
// with "There is no window <label>." and does not touch a missing window.
Result<std::shared_ptr<shell::Window>> calling_window(shell::App& app, Call const& call) {
    auto window = app.window(call.window_label);
    if (!window)
        return fail("There is no window " + call.window_label + ".");
    return window;
}

Result<Json> recent_body(shell::App& app, Call const&, ArgReader const&) {
    return recent_command(app);
}

Result<Json> forget_body(shell::App& app, Call const&, ArgReader const& args) {
    QV_ASSIGN_OR_RETURN(auto dir, args.string("dir"));
    return forget_command(app, dir);
}

Result<Json> new_game_body(shell::App& app, Call const& call, ArgReader const&) {
    return new_game_command(app, call.window_label);
}
Result<Json> open_game_body(shell::App& app, Call const& call, ArgReader const&) {
    return open_game_command(app, call.window_label);
}

Result<Json> open_recent_body(shell::App& app, Call const& call, ArgReader const& args) {
    QV_ASSIGN_OR_RETURN(auto dir, args.string("dir"));
    return open_recent_command(app, call.window_label, dir);
}

Result<Json> secret_set_body(shell::App& app, Call const&, ArgReader const& args) {
    QV_ASSIGN_OR_RETURN(auto name, args.string("name"));
    QV_ASSIGN_OR_RETURN(auto value, args.string("value"));
    QV_TRY(run_secret_command(app, name, value));
    return Json(nullptr);
}

Result<Json> secret_delete_body(shell::App& app, Call const&, ArgReader const& args) {
    QV_ASSIGN_OR_RETURN(auto name, args.string("name"));
    QV_TRY(run_secret_command(app, name, std::nullopt));
    return Json(nullptr);
}

// `running` and `failed` are required booleans. `fraction` is optional and is only set when it is
// present. When present it must be a JSON number, so "half" is rejected as "invalid type: string
// \"half\", expected a number".
Result<Json> job_progress_body(shell::App& app, Call const& call, ArgReader const& args) {
    JobProgress progress;
    QV_ASSIGN_OR_RETURN(progress.running, args.boolean("running"));
    if (Json const* fraction = args.find("fraction")) {
        if (!fraction->is_number())
            return unexpected(args.invalid("fraction", ArgReader::invalid_type(*fraction, "a number")));
        progress.fraction = fraction->get<double>();
    }
    QV_ASSIGN_OR_RETURN(progress.failed, args.boolean("failed"));
    QV_ASSIGN_OR_RETURN(auto window, calling_window(app, call));
    return job_progress(*window, progress);
}

// The notification server may take its time: the worker only hands the notification on.
void job_finished_body(shell::App& app, Call const& call, ArgReader const& args, Answer answer) {
    // The read runs in a lambda that is called at once, so that `QV_ASSIGN_OR_RETURN` has a
    // `Result` to return into. The outer function returns void and reports a failed read through
    // `answer` instead.
    auto const read = [&]() -> Result<std::pair<JobFinished, std::shared_ptr<shell::Window>>> {
        JobFinished finished;
        QV_ASSIGN_OR_RETURN(finished.label, args.string("label"));
        QV_ASSIGN_OR_RETURN(finished.ok, args.boolean("ok"));
        QV_ASSIGN_OR_RETURN(finished.message, args.string("message"));
        QV_ASSIGN_OR_RETURN(auto window, calling_window(app, call));
        return std::pair{std::move(finished), std::move(window)};
    }();
    if (!read)
        return answer(unexpected(read.error()));
    // `answer` moves into `job_finished`, which takes over calling it.
    job_finished(app, *read->second, read->first, std::move(answer));
}

Result<Json> reveal_output_body(shell::App& app, Call const& call, ArgReader const& args) {
    QV_ASSIGN_OR_RETURN(auto path, args.string("path"));
    QV_ASSIGN_OR_RETURN(auto window, calling_window(app, call));
    return reveal_output(app, *window, path);
}

// Commands are matched by exact name. `forget`, `job_progress` and `job_finished` run on a worker,
// and the other seven go to the blocking pool.
constexpr Command COMMANDS[] = {
    {"recent", Runs::blocking, &recent_body},
    {"forget", Runs::worker, &forget_body},
    {"new_game", Runs::blocking, &new_game_body},
    {"open_game", Runs::blocking, &open_game_body},
    {"secret_set", Runs::blocking, &secret_set_body},
    {"open_recent", Runs::blocking, &open_recent_body},
    {"job_progress", Runs::worker, &job_progress_body},
    {"job_finished", Runs::worker, nullptr, &job_finished_body},
    {"reveal_output", Runs::blocking, &reveal_output_body},
    {"secret_delete", Runs::blocking, &secret_delete_body},
};

// A `std::exception` from a body, including one from argument reading, becomes a rejection such as
// "The command plugin:orx|recent failed: <what>". This means a throw does not leave the responder
// unanswered.
void run_body(shell::App& app, Command const& command, std::shared_ptr<Call> const& call) {
    try {
        ArgReader const args(call->key, call->args);
        if (command.later)
            command.later(app, *call, args,
                          [call](Result<Json> result) { answer_call(*call, std::move(result)); });
        else
            answer_call(*call, command.body(app, *call, args));
    } catch (std::exception const& e) {
        call->responder.reject("The command " + call->key + " failed: " + e.what());
    }
}

// Empty, ".", and ".." are refused because they name no file to save to.
bool is_named(std::filesystem::path const& name) {
    auto const text = name.string();
    return !text.empty() && text != "." && text != "..";
}

} // namespace

// The setup hook copies `component_folder` by value, so the plug-in keeps it after `orx_init`
// returns.
shell::Plugin orx_init(std::optional<std::filesystem::path> component_folder) {
    shell::Plugin plugin;
    plugin.name = "orx";
    plugin.on_setup = [component_folder](shell::App& app) { orx_setup(app, component_folder); };
    plugin.dispatch = &orx_invoke_handler;
    plugin.on_event = &orx_on_event;
    return plugin;
}

// Places one shared `State`. The tests expect an editor's PATH to equal its `path`.
void orx_setup(shell::App& app, std::optional<std::filesystem::path> const& component_folder) {
    auto state = std::make_shared<State>();
    state->path = read_path_env();
    state->component_folder = component_folder;
    app.manage(std::move(state));
}

// On first need this places a desktop service. That service posts its work to the main loop and
// looks up a window's native top-level by label, getting null once the window is gone.
std::shared_ptr<platform::Dialogs> dialogs_service(shell::App& app) {
    if (auto dialogs = app.try_state<platform::Dialogs>())
        return dialogs;
    app.manage<platform::Dialogs>(std::make_shared<platform::GtkDialogs>(
        [&app](std::function<void()> task) { app.post_main(std::move(task)); },
        [&app](std::string const& label) -> void* {
            auto const window = app.window(label);
            return window ? window->native_toplevel() : nullptr;
        }));
    return app.state<platform::Dialogs>();
}

std::shared_ptr<platform::Notifications> notifications_service(shell::App& app) {
    if (auto notifications = app.try_state<platform::Notifications>())
        return notifications;
    app.manage<platform::Notifications>(std::make_shared<platform::LibnotifyNotifications>("ORX"));
    return app.state<platform::Notifications>();
}

// Returns false for a name outside the table, and the tests then expect "Command plugin:orx|<name>
// not found". The task captures `command` by reference, which stays valid because the table is a
// namespace-scope constant.
bool orx_invoke_handler(shell::App& app, shell::Invocation& invocation) {
    for (auto const& command : COMMANDS) {
        if (command.name != invocation.command)
            continue;
        auto call =
            std::make_shared<Call>(Call{std::string(PREFIX) + invocation.command, std::move(invocation.args),
                                        invocation.window_label, std::move(invocation.responder)});
        auto task = [&app, &command, call] { run_body(app, command, call); };
        if (command.runs == Runs::worker)
            app.runtime().post(std::move(task));
        else
            app.runtime().post_blocking(std::move(task));
        return true;
    }
    return false;
}

// For a destroyed window, its label leaves `games`, and its editor, if any, is taken out of
// `editors` under the lock. The editor is stopped only after the lock is released, since stopping
// may sleep. A window showing an editor started elsewhere has no entry.
void orx_on_event(shell::App& app, shell::RunEvent const& event) {
    auto const state = app.state<State>();
    if (event.kind == shell::RunEvent::Kind::window) {
        if (event.window_event != shell::WindowEventKind::destroyed)
            return;
        auto const& label = event.window_label;
        state->games.with_lock([&](auto& games) { games.erase(label); });
        auto editor = state->editors.with_lock([&](auto& editors) {
            std::optional<EditorProcess> out;
            if (auto it = editors.find(label); it != editors.end()) {
                out = std::move(it->second);
                editors.erase(it);
            }
            return out;
        });
        if (editor)
            stop_child(std::move(*editor), state->sleep);
        return;
    }
    // The editors and the tools' runs get their time to end together: the exit waits once, however many
    // ignore SIGTERM.
    auto editors = state->editors.with_lock([](auto& map) { return std::exchange(map, {}); });
    std::vector<EditorProcess> stopping;
    for (auto& [label, editor] : editors)
        stopping.push_back(std::move(editor));
    stop_children(std::move(stopping), state->sleep, &state->tools);
}

std::string download_file_name(std::filesystem::path const& proposed, std::string const& url) {
    if (auto const name = proposed.filename(); is_named(name))
        return lossy_utf8(name.string());
    if (auto const parsed = Url::parse(url); parsed && parsed->path.starts_with('/')) {
        std::string const segment = parsed->path.substr(parsed->path.rfind('/') + 1);
        if (is_named(segment))
            return segment;
    }
    return "download";
}

// `symlink_status` makes a dangling link count as taken, and a status error counts as free. With
// "report.pdf" and "report (1).pdf" present, "report.pdf" yields "report (2).pdf". A leading-only
// dot stays in the stem, so ".env" gives ".env (1)".
std::filesystem::path unique_file_path(std::filesystem::path const& folder, std::string const& name) {
    auto const taken = [](std::filesystem::path const& path) {
        std::error_code ec;
        auto const status = std::filesystem::symlink_status(path, ec);
        return !ec && status.type() != std::filesystem::file_type::not_found;
    };
    if (!taken(folder / name))
        return folder / name;
    std::string stem = name, extension;
    if (auto const dot = name.rfind('.'); dot != std::string::npos && dot != 0) {
        stem = name.substr(0, dot);
        extension = name.substr(dot);
    }
    for (std::uint64_t n = 1;; ++n) {
        auto candidate = folder / (stem + " (" + std::to_string(n) + ")" + extension);
        if (!taken(candidate))
            return candidate;
    }
}

// A request writes its free path back into the event and records it under the URL, replacing any
// earlier entry for that URL. Every other kind of event is treated as the end: the entry is
// removed either way, and the file is revealed only on success with a recorded path.
bool orx_download_handler(shell::App& app, std::filesystem::path const& downloads_dir,
                          shell::DownloadEvent& event) {
    auto const state = app.state<State>();
    if (event.kind == shell::DownloadEvent::Kind::requested) {
        auto destination = unique_file_path(downloads_dir, download_file_name(event.destination, event.url));
        event.destination = destination;
        state->downloads.with_lock(
            [&](auto& downloads) { downloads.insert_or_assign(event.url, destination); });
        return true;
    }
    auto const saved =
        state->downloads.with_lock([&](auto& downloads) -> std::optional<std::filesystem::path> {
            auto it = downloads.find(event.url);
            if (it == downloads.end())
                return std::nullopt;
            auto path = std::move(it->second);
            downloads.erase(it);
            return path;
        });
    if (event.succeeded && saved) {
        // The handler runs on the main thread, and a file manager may not answer for the opener's whole
        // limit: the blocking pool waits for it, never a worker.
        app.runtime().post_blocking(
            [&app, path = *saved] { (void)app.state<platform::Opener>()->show_item(path); });
    }
    return true;
}

} // namespace quorvel::orx
