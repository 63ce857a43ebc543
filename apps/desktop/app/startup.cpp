#include "apps/desktop/app/startup.hpp"

#include "apps/desktop/app/app_state.hpp"
#include "apps/desktop/app/dispatcher.hpp"
#include "apps/desktop/app/environment.hpp"
#include "apps/desktop/app/launcher.hpp"
#include "apps/desktop/app/plugins.hpp"
#include "apps/desktop/app/resources.hpp"
#include "apps/desktop/app/setup.hpp"
#include "apps/desktop/app/updates.hpp"
#include "apps/desktop/app/windows.hpp"
#include "apps/desktop/remote/remote.hpp"
#include "apps/desktop/remote/session_cookies.hpp"
#include "apps/desktop/site/site_files.hpp"
#include "apps/desktop/site/site_handler.hpp"
#include "base/json.hpp"
#include "config/app_context.hpp"
#include "config/build_settings.hpp"
#include "net/http_client.hpp"
#include "platform/autostart.hpp"
#include "platform/descriptors.hpp"
#include "platform/dirs.hpp"
#include "platform/disks.hpp"
#include "platform/notifications.hpp"
#include "platform/opener.hpp"
#include "platform/taskbar.hpp"
#include "shell/app.hpp"
#include "shell/builder.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

namespace quorvel::app {

namespace {

constexpr std::size_t CONFIG_THREAD_STACK = 8 * 1024 * 1024;

struct ConfigBuild {
    std::optional<Result<config::AppContext>> result;
};

void* build_config(void* arg) {
    auto* build = static_cast<ConfigBuild*>(arg);
    try {
        build->result = config::build_app_context();
    } catch (...) {
        build->result.reset();
    }
    return nullptr;
}

// Builds the generated configuration on a thread of its own with an 8 MiB stack and waits for it.
std::shared_ptr<config::AppContext> build_context_or_exit() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, CONFIG_THREAD_STACK);
    ConfigBuild build;
    pthread_t thread;
    int const rc = pthread_create(&thread, &attr, &build_config, &build);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
        std::exit(101);
    }
    pthread_join(thread, nullptr);
    if (!build.result || !*build.result) {
        std::fprintf(stderr, "the generated configuration failed while it was being created%s%s\n",
                     build.result ? ": " : "", build.result ? build.result->error().message().c_str() : "");
        std::exit(101);
    }
    return std::make_shared<config::AppContext>(std::move(**build.result));
}

// The desktop's launcher entry shows one progress for the whole application, whichever window reports it.
platform::TaskbarState taskbar_state(shell::ProgressState state) {
    switch (state) {
    case shell::ProgressState::none: return platform::TaskbarState::none;
    case shell::ProgressState::normal: return platform::TaskbarState::normal;
    case shell::ProgressState::indeterminate: return platform::TaskbarState::indeterminate;
    case shell::ProgressState::paused: return platform::TaskbarState::paused;
    case shell::ProgressState::error: return platform::TaskbarState::error;
    }
    return platform::TaskbarState::none;
}

} // namespace

shell::Builder app_builder(AppParts parts) {
    std::string const identifier = parts.context->config.identifier;
    shell::Builder builder;
    for (auto& plugin : app_plugins(component_dir(identifier, "orx")))
        builder.plugin(std::move(plugin));
    builder.scheme_async("quorvel", &site::site_protocol_handler);
    builder.scheme("orx-launcher", &launcher_protocol_handler);
    builder.invoke_handler(&invoke_handler);
    // Transfers still running when the application ends are cancelled while the tasks that wait for them can
    // still hear it.
    builder.on_exit([](shell::App& app) {
        if (auto const remote = app.try_state<remote::Remote>()) {
            remote->client->shutdown();
            // The last session cookies reach the keyring before the process ends; a keyring that hangs (an
            // unlock prompt nobody answers) holds the exit ten seconds at most.
            if (remote->cookies)
                (void)remote->cookies->flush(std::chrono::seconds(10));
        }
        if (auto const updater = app.try_state<platform::UpdaterService>())
            updater->shutdown();
    });
    builder.setup([parts = std::move(parts)](shell::App& app) -> Result<void> {
        app.manage(parts.remote);
        app.manage(std::make_shared<SignIns>());
        app.manage(std::make_shared<Components>());
        app.manage(parts.context);
        if (auto const resources = app.paths().resource_dir())
            app.set_window_icons(config::installed_window_icons(*parts.context, *resources));
        app.manage(parts.opener);
        app.manage(std::make_shared<BrowserLaunches>(parts.launch_clock));
        app.manage(parts.updater);
        app.manage(parts.autostart);
        app.manage(parts.disks);
        if (parts.notifications)
            app.manage(parts.notifications);
        if (parts.taskbar)
            app.set_taskbar_hook([taskbar = parts.taskbar](std::string const&, shell::ProgressState state,
                                                           unsigned percent) {
                taskbar->set_progress({taskbar_state(state), percent});
            });
        return setup_app(app, parts.args);
    });
    return builder;
}

shell::ShellConfig app_shell_config(std::shared_ptr<config::AppContext const> context) {
    shell::ShellConfig config;
    config.identifier = context->config.identifier;
    config.resource_dir = program_resource_dir();
    config.end_on_signals = true;
    config.access_check = [context](shell::App& app, std::string_view key, std::string_view window,
                                    std::string_view webview, std::string_view url) {
        // The Hub's folder as the scheme's routing sees it, looked at only for a page that would otherwise
        // be a game's: a few small file-system calls on a local folder.
        auto const hub_files = [hub = site::hub_dir(app)](std::string_view path) {
            return site::has_site_file(hub, path);
        };
        return config::access_check(*context, key, window, webview, url, hub_files);
    };
    return config;
}

int app_main(int argc, char** argv) {
    // Before any thread starts, so that every one of them (and every child) has the room.
    (void)platform::raise_descriptor_limit();
    std::string const base_url = remote_base_url(env("QUORVEL_REMOTE"), config::built_in_site_base_url());
    auto const context = build_context_or_exit();

    AppParts parts;
    parts.context = context;
    parts.remote = remote::build_http_client(
        base_url, context->config.identifier,
        remote_base_url(env("QUORVEL_DOWNLOADS_URL"), config::built_in_downloads_base_url()));
    parts.opener = std::make_shared<platform::GioOpener>();
    parts.autostart = std::make_shared<platform::XdgAutostart>(
        platform::XdgAutostart::for_this_program({context->config.identifier, "Quorvel", "--at-login"},
                                                 platform::XdgDirs(context->config.identifier)));
    parts.disks = std::make_shared<platform::MountinfoDisks>();
    parts.taskbar = std::make_shared<platform::LauncherEntryTaskbar>(context->config.identifier + ".desktop");
    parts.args.assign(argv, argv + argc);
    // The session cookies reach the keyring before an update replaces this process.
    parts.updater = updater_service(parts.args, [cookies = parts.remote->cookies] {
        (void)cookies->flush(std::chrono::seconds(10));
    });

    auto const ran = app_builder(std::move(parts)).run(app_shell_config(context), shell::BackendKind::webkitgtk);
    if (!ran) {
        std::fprintf(stderr, "error while running Quorvel: %s\n", ran.error().message().c_str());
        return 101;
    }
    return *ran;
}

} // namespace quorvel::app
