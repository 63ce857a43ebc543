/*
 * Opens the single settings window or brings it forward. A requested section is checked against a
 * fixed list; it becomes the URL fragment of a new window, or is sent as an event to a window that
 * is already open.
 */
#include "apps/desktop/app/settings_window.hpp"

#include "apps/desktop/app/app_commands.hpp"
#include "apps/desktop/app/windows.hpp"
#include "base/json.hpp"
#include "base/url.hpp"
#include "config/platform_constants.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace quorvel::app {

namespace {

constexpr std::array<std::string_view, 4> SECTIONS{"about", "downloads", "general", "storage"};

} // namespace

std::optional<std::string> settings_section(std::optional<std::string> const& section) {
    // The match is exact: "Storage", "privacy" and "" all give nothing, and the window opens on
    // the default page.
    if (section && std::find(SECTIONS.begin(), SECTIONS.end(), *section) != SECTIONS.end())
        return section;
    return std::nullopt;
}

Result<std::string> settings_url(std::optional<std::string> const& section) {
    // A failure to resolve against the application origin is returned to the caller.
    QV_ASSIGN_OR_RETURN(auto url, resolve_url(config::APP_ORIGIN, "app-settings/"));
    if (section)
        url += "#" + *section;
    return url;
}

shell::WindowOptions settings_window_options(shell::App& app, std::string url) {
    shell::WindowOptions o;
    o.label = std::string(SETTINGS_WINDOW);
    o.url = std::move(url);
    o.title = "Quorvel settings";
    o.width = 960;
    o.height = 680;
    o.min_width = 760;
    o.min_height = 520;
    // The handlers capture the app by reference, so the App must outlive the window.
    o.on_navigation = [&app](shell::NavigationRequest const& r) {
        return settings_window_navigation(app, r);
    };
    o.on_new_window = [&app](shell::NavigationRequest const& r) {
        return open_new_window_in_browser(app, SETTINGS_WINDOW, r);
    };
    return o;
}

Result<Json> app_settings_open(shell::App& app, AppSettingsOpenArgs const& args) {
    auto const section = settings_section(args.section);
    if (auto const window = app.window(SETTINGS_WINDOW)) {
        (void)window->unminimize();
        QV_TRY(window->focus());
        // An open window is not reloaded: its page switches sections when it hears this.
        if (section)
            (void)window->emit("settings-section", Json(*section));
        // Both paths return null: the command's result carries nothing.
        return Json(nullptr);
    }
    QV_ASSIGN_OR_RETURN(auto url, settings_url(section));
    QV_TRY(app.build_window(settings_window_options(app, std::move(url))));
    return Json(nullptr);
}

} // namespace quorvel::app
