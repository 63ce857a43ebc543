#include "apps/desktop/components/editor_launcher.hpp"

#include "apps/desktop/components/component.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/url.hpp"
#include "config/platform_constants.hpp"
#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"

#include <memory>

namespace fs = std::filesystem;

namespace quorvel::components {

namespace {

// Brings the open launcher window back from the taskbar and gives it the keyboard.
Result<Json> bring_forward(shell::Window& window) {
    (void)window.unminimize();
    QV_TRY(window.focus());
    return Json(nullptr);
}

Result<Json> show_launcher(shell::App& app) {
    if (auto const window = app.window(LAUNCHER_WINDOW_LABEL))
        return bring_forward(*window);
    auto built = app.build_window(launcher_window_options());
    if (built)
        return Json(nullptr);
    // Another call may have built it in the meantime; then this one only brings it forward.
    if (auto const window = app.window(LAUNCHER_WINDOW_LABEL))
        return bring_forward(*window);
    return unexpected(std::move(built).error());
}

} // namespace

shell::WindowOptions launcher_window_options() {
    shell::WindowOptions o;
    o.label = std::string(LAUNCHER_WINDOW_LABEL);
    o.url = std::string(config::LAUNCHER_ORIGIN);
    o.title = "ORX";
    o.width = 960;
    o.height = 560;
    o.min_width = 420;
    o.min_height = 420;
    o.on_navigation = [](std::string const& url) { return launcher_window_navigation(url); };
    return o;
}

bool launcher_window_navigation(std::string_view url) {
    auto const parsed = Url::parse(url);
    return parsed && (parsed->scheme == "about" || parsed->scheme == config::LAUNCHER_SCHEME);
}

Result<void> start_component_app(fs::path const& program) {
    platform::CommandLine command;
    command.program = program;
    command.working_dir = program.has_parent_path() ? program.parent_path() : program;
    command.in = platform::Stdio::inherit;
    command.out = platform::Stdio::inherit;
    command.err = platform::Stdio::inherit;
    command.lives_on = true;
    auto started = platform::spawn_process(command);
    if (!started)
        return unexpected(UserError("ORX couldn't start").because(started.error().message()));
    // The program outlives the command, and Quorvel too; a thread of its own waits for it so that it never
    // stays a zombie, and lets it go. Its exit status is of no interest.
    auto child = std::make_shared<platform::ChildProcess>(std::move(started->child));
    runtime::Runtime::spawn_thread([child] { (void)child->wait(); });
    return {};
}

Result<Json> orx_open(shell::App& app) {
    auto const meta = read_installed_meta(app.config().identifier, EDITOR_ID);
    if (!meta)
        return fail("Install ORX first.");
    if (!meta->app)
        return show_launcher(app);
    UserError const missing("ORX's app is missing. Install ORX again from My Library.");
    if (!is_safe_relative_path(*meta->app))
        return unexpected(missing);
    fs::path const program = component_dir(app.config().identifier, EDITOR_ID) / *meta->app;
    std::error_code ec;
    if (!fs::exists(program, ec))
        return unexpected(missing);
    QV_TRY(start_component_app(program));
    return Json(nullptr);
}

} // namespace quorvel::components
