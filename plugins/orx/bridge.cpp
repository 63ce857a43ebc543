/*
 * Carries out the commands that a game window's page sends. Commands tied to a game find its
 * folder by the window's label in the shared State's games map. job_progress and job_finished read
 * only the window itself and the job's arguments. reveal_output resolves a path against that
 * folder and refuses anything outside it. run_secret_command gives a secret to the product's
 * command-line program on standard input and turns that program's error output into the failure
 * message.
 */
#include "plugins/orx/bridge.hpp"

#include "base/json.hpp"
#include "platform/notifications.hpp"
#include "platform/opener.hpp"
#include "plugins/orx/editor.hpp"
#include "plugins/orx/orx.hpp"
#include "plugins/orx/state.hpp"
#include "plugins/orx/text_util.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"

#include <algorithm>
#include <cmath>

namespace quorvel::orx {

namespace {
// Stripped from the end of the window title to leave the game's name. In the tests, " · ORX · ORX"
// leaves an empty name, so every trailing copy goes.
constexpr std::string_view TITLE_SUFFIX = " · ORX";
// Counted in characters, not bytes. In the tests, 199 ASCII letters and then "éé" keep one whole
// "é".
constexpr std::size_t MESSAGE_CHARS = 200;
constexpr std::string_view SECRET_NAME = "generation-token";
} // namespace

// The lookup runs under the games lock, and the path is copied out, so the lock is not held once
// this returns.
Result<std::filesystem::path> window_game_dir(shell::App& app, shell::Window const& window) {
    auto dir =
        app.state<State>()->games.with_lock([&](auto const& games) -> std::optional<std::filesystem::path> {
            auto it = games.find(window.label());
            if (it == games.end())
                return std::nullopt;
            return it->second;
        });
    // A window with no entry, such as the launcher, has no game.
    if (!dir)
        return fail("This window shows no game");
    return *dir;
}

unsigned progress_percent(double fraction) {
    // Without this, std::clamp would return NaN unchanged, and converting the rounded NaN to
    // unsigned is undefined.
    if (std::isnan(fraction))
        return 0;
    // 0.125 becomes 12.5, which rounds to 13. 0.005 becomes 1, and 0.004 becomes 0. -0.2 and 1.7
    // clamp to 0 and 100.
    return static_cast<unsigned>(std::round(std::clamp(fraction, 0.0, 1.0) * 100.0));
}

Result<Json> job_progress(shell::Window& window, JobProgress const& args) {
    shell::ProgressState state = shell::ProgressState::none;
    unsigned percent = 0;
    // A fraction counts only while running. A stopped, unfailed job clears the bar to none and 0,
    // whatever fraction it carries.
    if (args.running && args.fraction) {
        state = shell::ProgressState::normal;
        percent = progress_percent(*args.fraction);
    } else if (args.running) {
        state = shell::ProgressState::indeterminate;
    } else if (args.failed) {
        state = shell::ProgressState::error;
        percent = 100;
    }
    QV_TRY(window.set_taskbar_progress(state, percent));
    return Json(nullptr);
}

void job_finished(shell::App& app, shell::Window& window, JobFinished const& args,
                  std::function<void(Result<Json>)> answer) {
    // A focused window gets a null answer at once and shows nothing.
    if (window.is_focused())
        return answer(Json(nullptr));
    std::string const title = args.label + (args.ok ? " finished" : " failed");
    std::string const full_title = window.title();
    std::string const game(strip_suffixes(full_title, TITLE_SUFFIX));
    std::string const message(first_chars(args.message, MESSAGE_CHARS));
    // With no game name left, the body is the message alone, with no ": ".
    std::string const body = game.empty() ? message : game + ": " + message;
    // answer is moved into the callback, which answers exactly once: null when shown, otherwise
    // the service's error.
    notifications_service(app)->show(title, body, [answer = std::move(answer)](Result<void> shown) {
        if (shown)
            answer(Json(nullptr));
        else
            answer(unexpected(shown.error()));
    });
}

Result<Json> reveal_output(shell::App& app, shell::Window& window, std::string const& path) {
    QV_ASSIGN_OR_RETURN(auto const folder, window_game_dir(app, window));
    std::error_code ec;
    // canonical folds ".." and symlinks and fails on a missing path. An absolute path replaces
    // folder entirely, so "/etc" reaches the check below.
    auto const target = std::filesystem::canonical(folder / path, ec);
    if (ec)
        return fail(path + " doesn't exist");
    // The comparison is component by component. The target is inside only if all of folder's
    // components lead it, so a sibling such as "bridge2" doesn't pass for "bridge".
    auto const [inside_end, target_end] =
        std::mismatch(folder.begin(), folder.end(), target.begin(), target.end());
    (void)target_end;
    if (inside_end != folder.end())
        return fail("Only files inside the game's folder can be shown");
    QV_TRY(app.state<platform::Opener>()->show_item(target));
    return Json(nullptr);
}

Result<void> run_secret_command(shell::App& app, std::string const& name,
                                std::optional<std::string> const& value) {
    if (name != SECRET_NAME)
        return fail("Unknown secret " + name);
    QV_ASSIGN_OR_RETURN(Runtime runtime, resolve_runtime(app, app.state<State>()->component_folder));
    platform::CommandLine command;
    command.program = runtime.cli;
    // The value never appears among the arguments. Only the verb, which is "set" when a value is
    // given and "delete" otherwise, and the name do.
    command.args = {"secret", value ? "set" : "delete", name};
    // Standard input carries the value, standard output is discarded, and standard error is kept
    // for the failure message.
    command.in = platform::Stdio::pipe;
    command.out = platform::Stdio::null;
    command.err = platform::Stdio::pipe;
    auto finished = app.state<State>()->tools.run(
        command, value ? std::string_view(*value) : std::string_view(), "Couldn't run quorvel: ");
    if (!finished)
        return fail(finished.error().message());
    if (finished->code == 0)
        return {};
    std::string const err = lossy_utf8(finished->err);
    // "  error: error: no keyring\n" becomes "no keyring". Empty error output gives an empty
    // message.
    return fail(std::string(strip_prefixes(trim_white_space(err), "error: ")));
}

} // namespace quorvel::orx
