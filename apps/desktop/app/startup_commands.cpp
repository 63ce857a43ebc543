/*
 * Answers the settings pages' start-with-the-computer commands by joining the launch-at-login
 * service in the application's shared state with the record in the data folder. startup_get reads
 * both. startup_set changes the service first and writes the record only once that step passes or
 * is excused. It then answers with a fresh read, so the reply shows what the service reports
 * afterwards.
 */
#include "apps/desktop/app/startup_commands.hpp"

#include "apps/desktop/app/app_commands.hpp"
#include "base/json.hpp"
#include "platform/autostart.hpp"
#include "shell/app.hpp"

#include <cstdio>

namespace quorvel::app {

namespace {

void log_kept_state(UserError const& error) {
    std::fprintf(stderr, "Starting with the computer: %s\n", error.message().c_str());
}

} // namespace

Result<std::filesystem::path> startup_file_path(shell::App& app) {
    QV_ASSIGN_OR_RETURN(auto const data_dir, app.paths().data_dir());
    return startup_file_path(data_dir);
}

bool read_startup_minimized(shell::App& app) {
    auto const data_dir = app.paths().data_dir();
    // An unknown data folder short-circuits to false without touching any file.
    return data_dir && read_startup_minimized(*data_dir);
}

Startup startup_state(shell::App& app) {
    auto const enabled = app.state<platform::Autostart>()->is_enabled();
    return Startup{enabled.value_or(false), read_startup_minimized(app)};
}

Result<Json> startup_get(shell::App& app, NoArgs const&) {
    return startup_json(startup_state(app));
}

Result<Json> startup_set(shell::App& app, StartupSetArgs const& args) {
    auto const autostart = app.state<platform::Autostart>();
    auto const changed = args.enabled ? autostart->enable() : autostart->disable();
    if (!changed) {
        // A change that failed while the system already is as asked (or, when turning off, can't say) is
        // no reason to refuse the choice of starting minimised.
        auto const now = autostart->is_enabled();
        // When the query also fails, only a disable counts as already done. For example, if enable
        // fails and the state is unknown, already is false, so the error is returned and the
        // record stays as it was.
        bool const already = now ? *now == args.enabled : !args.enabled;
        if (!already)
            return unexpected(changed.error());
        log_kept_state(changed.error());
    }
    QV_ASSIGN_OR_RETURN(auto const data_dir, app.paths().data_dir());
    QV_TRY(write_startup(data_dir, Startup{args.enabled, args.minimized}));
    return startup_json(startup_state(app));
}

} // namespace quorvel::app
