#include "plugins/orx/open_game.hpp"

#include "base/json.hpp"
#include "base/url.hpp"
#include "platform/dialogs.hpp"
#include "platform/opener.hpp"
#include "plugins/orx/orx.hpp"
#include "plugins/orx/recent.hpp"
#include "plugins/orx/siphash.hpp"
#include "plugins/orx/state.hpp"
#include "plugins/orx/text_util.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"

#include <cstdio>
#include <future>

namespace quorvel::orx {

namespace {

constexpr std::string_view NOT_TRUSTED = "is not trusted yet";
// What a body that reaches a step after the exit began answers; nobody reads it, since the pages are gone.
constexpr char const* CLOSING = "The application is closing.";

// The last named part of a folder text, as a path's file name is read: trailing separators and "." parts
// don't count, and a folder ending in ".." or a root has none.
std::optional<std::string> last_component(std::string const& dir) {
    std::optional<std::string> last;
    for (auto const& part : std::filesystem::path(dir)) {
        std::string const text = part.string();
        if (text.empty() || text == ".")
            continue;
        last = text;
    }
    if (!last || *last == ".." || *last == "/")
        return std::nullopt;
    return lossy_utf8(*last);
}

std::string name_for_running_elsewhere(shell::App& app, std::string const& dir) {
    for (auto const& entry : load_recent(app))
        if (entry.dir == dir)
            return entry.name;
    return last_component(dir).value_or(dir);
}

// Runs the editor's tool with "trust" and the folder; `refused` is the text for an exit code other than 0.
Result<void> trust_folder(shell::App& app, std::string const& dir, char const* refused) {
    QV_ASSIGN_OR_RETURN(platform::CommandLine command, editor_command(app, {"trust", dir}));
    QV_ASSIGN_OR_RETURN(platform::Finished finished, app.state<State>()->tools.run(command));
    if (finished.code != 0)
        return fail(refused);
    return {};
}

// The started editor, or nothing when the user declined to trust the folder.
Result<std::optional<Spawned>> start_editor(shell::App& app, std::string const& asking_window,
                                            std::string const& dir) {
    auto spawned = spawn_editor(app, dir);
    if (spawned)
        return std::optional<Spawned>(std::move(*spawned));
    if (spawned.error().message().find(NOT_TRUSTED) == std::string::npos)
        return unexpected(std::move(spawned).error());
    platform::Question question{
        "Trust this game folder?",
        "Opening this game runs its orx.addon.ts and game code on this computer, the same as running its dev "
        "server.\n\n" +
            dir,
        "Trust and open", "Cancel"};
    if (!dialogs_service(app)->ask(asking_window, question))
        return std::optional<Spawned>();
    QV_TRY(trust_folder(app, dir, "Could not trust the folder."));
    QV_ASSIGN_OR_RETURN(Spawned again, spawn_editor(app, dir));
    return std::optional<Spawned>(std::move(again));
}

// What follows an editor's start: the recent list, the game's folder for the bridge, and the game window.
Result<void> show_game(shell::App& app, std::string const& dir, std::string const& label,
                       std::string const& name, std::string const& url) {
    record_recent_open(app, dir, name);

    std::error_code ec;
    auto canonical = std::filesystem::canonical(dir, ec);
    std::filesystem::path const game_dir = ec ? std::filesystem::path(dir) : canonical;
    app.state<State>()->games.with_lock([&](auto& games) { games.insert_or_assign(label, game_dir); });

    auto const parsed = Url::parse(url);
    if (!parsed)
        return fail("Bad editor URL " + url + ": " + parsed.error().message());
    QV_ASSIGN_OR_RETURN(auto downloads, app.paths().download_dir());

    shell::WindowOptions options;
    options.label = label;
    options.url = url;
    options.title = name + " · ORX";
    options.width = 1440;
    options.height = 900;
    options.min_width = 900;
    options.min_height = 600;
    options.on_navigation = [&app, label](shell::NavigationRequest const& request) {
        return game_window_navigation(app, label, request);
    };
    options.on_new_window = [&app, label](shell::NavigationRequest const& request) {
        open_external(app, label, request);
        return shell::NewWindowDecision::deny;
    };
    options.on_download = [&app, downloads](shell::DownloadEvent& event) {
        return orx_download_handler(app, downloads, event);
    };
    QV_TRY(app.build_window(std::move(options)));
    return {};
}

} // namespace

std::string game_window_label(std::string const& dir) {
    std::string bytes = dir;
    bytes.push_back('\xFF');
    char hex[17];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(siphash13_zero_keys(bytes)));
    return "game-" + std::string(hex);
}

bool is_local_url(std::string const& url) {
    auto const parsed = Url::parse(url);
    return parsed && (parsed->host == "localhost" || parsed->host == "127.0.0.1");
}

void open_external(shell::App& app, std::string const& label, shell::NavigationRequest const& request) {
    auto const parsed = Url::parse(request.url);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https"))
        return;
    if (!app.state<State>()->launches.admit(label, request.action))
        return;
    // The opener may wait for a D-Bus answer or the browser's start: never on the main thread, where the
    // handlers that call this run, nor on a worker, which a burst of launches would hold.
    auto const opener = app.state<platform::Opener>();
    app.runtime().post_blocking([opener, url = request.url] { (void)opener->open_url(url); });
}

bool game_window_navigation(shell::App& app, std::string const& label,
                            shell::NavigationRequest const& request) {
    auto const parsed = Url::parse(request.url);
    if (is_local_url(request.url) || (parsed && parsed->scheme == "about"))
        return true;
    open_external(app, label, request);
    return false;
}

Result<void> open_game_in_editor(shell::App& app, std::string const& asking_window, std::string const& dir) {
    std::string const label = game_window_label(dir);
    auto const state = app.state<State>();
    // One open of a folder at a time: a later one waits for the first, which makes the window or fails.
    std::promise<void> done;
    for (;;) {
        std::shared_future<void> first;
        bool const ours = state->opening.with_lock([&](auto& opening) {
            auto [it, added] = opening.try_emplace(label);
            if (added) {
                it->second.done = done.get_future().share();
                return true;
            }
            first = it->second.done;
            ++it->second.waiting;
            return false;
        });
        if (ours)
            break;
        first.wait();
    }
    struct Opened {
        State& state;
        std::string const& label;
        std::promise<void>& done;
        ~Opened() {
            state.opening.with_lock([&](auto& opening) { opening.erase(label); });
            done.set_value();
        }
    } const opened{*state, label, done};

    if (auto const window = app.window(label); window && !window->is_closed()) {
        (void)window->unminimize();
        return window->focus();
    }
    // A dialog may have been answered after the exit began: no editor starts then.
    if (app.closing())
        return fail(CLOSING);
    QV_ASSIGN_OR_RETURN(auto spawned, start_editor(app, asking_window, dir));
    if (!spawned)
        return {};
    std::string name, url;
    pid_t ours = -1; // the editor this call started and recorded
    // An earlier record this call replaced (one left without its window): stopped once this call's window
    // stands, since nothing else would ever stop it; put back when the window can't be built.
    std::optional<EditorProcess> earlier;
    if (auto* started = std::get_if<Started>(&*spawned)) {
        name = started->name;
        url = started->url;
        ours = started->process.child.pid();
        // The exit takes the editors under this lock once the application is closing, so an editor that
        // announced itself later is found here and stopped, never left behind.
        bool const closing = state->editors.with_lock([&](auto& editors) {
            if (app.closing())
                return true;
            if (auto it = editors.find(label); it != editors.end())
                earlier = std::move(it->second);
            editors.insert_or_assign(label, std::move(started->process));
            return false;
        });
        if (closing) {
            stop_child(std::move(started->process), state->sleep);
            return fail(CLOSING);
        }
    } else {
        url = std::get<AlreadyRunning>(*spawned).url;
        name = name_for_running_elsewhere(app, dir);
    }
    auto shown = show_game(app, dir, label, name, url);
    if (!shown && ours > 0) {
        // Without its window nothing would ever stop the editor: its record goes (the earlier one back in its
        // place) and it is stopped.
        auto editor = state->editors.with_lock([&](auto& editors) {
            std::optional<EditorProcess> out;
            if (auto it = editors.find(label); it != editors.end() && it->second.child.pid() == ours) {
                out = std::move(it->second);
                if (earlier) {
                    it->second = std::move(*earlier);
                    earlier.reset();
                } else {
                    editors.erase(it);
                }
            }
            return out;
        });
        if (!state->editors.with_lock([&](auto& editors) { return editors.contains(label); }))
            state->games.with_lock([&](auto& games) { games.erase(label); });
        if (editor)
            stop_child(std::move(*editor), state->sleep);
    }
    if (earlier)
        stop_child(std::move(*earlier), state->sleep);
    return shown;
}

Result<Json> open_game_command(shell::App& app, std::string const& asking_window) {
    QV_ASSIGN_OR_RETURN(auto chosen, dialogs_service(app)->pick_folder(asking_window, "Open a game folder"));
    if (!chosen)
        return Json(nullptr);
    QV_TRY(open_game_in_editor(app, asking_window, lossy_utf8(chosen->string())));
    return Json(nullptr);
}

Result<Json> open_recent_command(shell::App& app, std::string const& asking_window, std::string const& dir) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec))
        return fail(dir + " no longer exists.");
    QV_TRY(open_game_in_editor(app, asking_window, dir));
    return Json(nullptr);
}

Result<Json> new_game_command(shell::App& app, std::string const& asking_window) {
    QV_ASSIGN_OR_RETURN(auto chosen,
                        dialogs_service(app)->save_path(asking_window, "Name the new game's folder"));
    if (!chosen)
        return Json(nullptr);
    QV_ASSIGN_OR_RETURN(Runtime runtime, runtime_command(app));
    auto const starter = runtime.folder / "sdk/create/index.mjs";
    if (!something_at(starter))
        return fail("This ORX build can't make new games. Update ORX.");

    platform::CommandLine command;
    command.program = runtime.bun;
    command.args = {starter.string(), chosen->string()};
    command.set_env("PATH", app.state<State>()->path);
    command.set_env("NO_COLOR", "1");
    command.in = platform::Stdio::null;
    // Nothing uses what the starter prints on its standard output.
    command.out = platform::Stdio::null;
    command.err = platform::Stdio::pipe;
    auto finished = app.state<State>()->tools.run(command);
    if (!finished)
        return fail("Could not start the game starter: " + finished.error().message());
    if (finished->code != 0) {
        std::string const why(trim_white_space(lossy_utf8(finished->err)));
        return fail(why.empty() ? "The game starter failed." : why);
    }
    std::string const dir = lossy_utf8(chosen->string());
    QV_TRY(trust_folder(app, dir, "Could not trust the new game's folder."));
    QV_TRY(open_game_in_editor(app, asking_window, dir));
    return Json(nullptr);
}

} // namespace quorvel::orx
