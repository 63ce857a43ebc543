/*
 * Assembles the compiled-in application context: constant identity strings, the icon list and the
 * page-script order are copied into an AppContext, the updater's settings are built from the build
 * settings, and the version and grant table are derived, each able to fail and end the build of
 * the context early. PluginSettings wraps one JSON object behind a shared pointer to const, so its
 * copies share a value none of them can change. access_check and installed_window_icons only read
 * a finished context: the first hands over to its grant table, the second filters the window icons
 * by what exists on disk.
 */
#include "config/app_context.hpp"

#include "base/json.hpp"
#include "config/build_settings.hpp"

#include <system_error>

namespace quorvel::config {

namespace {

constexpr std::string_view PRODUCT_NAME = "Quorvel";
constexpr std::string_view VERSION = "0.4.0";
constexpr std::string_view IDENTIFIER = "es.brivok.quorvel";
constexpr std::string_view DESCRIPTION =
    "Quorvel for desktop: the Hub in a native window, with games downloaded to play offline.";
constexpr std::string_view PACKAGE_NAME = "quorvel-desktop";

// The order matters beyond the installers: window_icons is this list filtered to the ".png"
// entries, so it keeps these three in this order, smallest first.
constexpr std::string_view ICONS[] = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                      "icons/icon.icns", "icons/icon.ico"};

// The page interface of the shell, then those of the plug-ins that give pages one.
constexpr std::string_view PAGE_SCRIPTS[] = {"core",         "autostart", "dialog",
                                             "notification", "opener",    "updater"};

Json updater_settings() {
    Json updater = Json::object();
    // The base URL and the path are joined with no separator, which relies on the base having no
    // trailing "/" and the path starting with one.
    updater["endpoints"] =
        Json::array({std::string(built_in_site_base_url()) + std::string(UPDATE_ENDPOINT_PATH)});
    updater["pubkey"] = std::string(update_public_key());
    updater["windows"] = Json{{"installMode", "passive"}};
    return updater;
}

} // namespace

// An empty object rather than a null pointer, so find and names work on a default-built instance
// without a check.
PluginSettings::PluginSettings() : m_object(std::make_shared<Json const>(Json::object())) {}

// The check holds that the value is an object, which find and names rely on when they look up and
// iterate keys.
PluginSettings::PluginSettings(Json object) : m_object(std::make_shared<Json const>(std::move(object))) {
    QV_CHECK(m_object->is_object());
}

Json const* PluginSettings::find(std::string_view plugin) const {
    auto const it = m_object->find(plugin);
    // The pointer refers into the shared JSON value and stays valid while any copy of this
    // PluginSettings lives.
    return it == m_object->end() ? nullptr : &*it;
}

std::vector<std::string> PluginSettings::names() const {
    std::vector<std::string> out;
    // Names come out in the JSON object's own iteration order.
    for (auto const& [name, _] : m_object->items())
        out.push_back(name);
    return out;
}

Result<AppContext> build_app_context() {
    AppContext context;
    context.config.product_name = PRODUCT_NAME;
    context.config.version = VERSION;
    context.config.identifier = IDENTIFIER;
    context.config.icons.assign(std::begin(ICONS), std::end(ICONS));
    context.config.plugin_settings = PluginSettings(Json{{"updater", updater_settings()}});
    context.config.page_interface = true;

    // There is no icon resource in the program file here: windows show the PNG icons the installation ships.
    for (std::string_view const icon : ICONS)
        if (icon.ends_with(".png"))
            context.window_icons.emplace_back(icon);

    // Parsing the same VERSION constant keeps package.version and config.version in step; a
    // VERSION that is not a semantic version fails the whole build here.
    QV_ASSIGN_OR_RETURN(SemVer version, SemVer::parse(VERSION));
    context.package = PackageDetails{.name = std::string(PRODUCT_NAME),
                                     .version = std::move(version),
                                     .authors = {},
                                     .description = std::string(DESCRIPTION),
                                     .package_name = std::string(PACKAGE_NAME)};

    context.permission_sets = build_permission_sets();
    // The table is built from the same permission sets the context keeps; an unknown permission or
    // a bad glob or URL pattern in a capability makes the build fail here.
    QV_ASSIGN_OR_RETURN(context.grants, AccessTable::create(app_capabilities(), context.permission_sets));
    context.page_scripts.assign(std::begin(PAGE_SCRIPTS), std::end(PAGE_SCRIPTS));
    return context;
}

std::optional<std::string> access_check(AppContext const& context, std::string_view command_key,
                                        std::string_view window_label, std::string_view webview_label,
                                        std::string_view page_url, HubFiles const& hub_files) {
    return context.grants.check(command_key, window_label, webview_label, page_url, hub_files);
}

std::vector<std::filesystem::path> installed_window_icons(AppContext const& context,
                                                          std::filesystem::path const& resource_dir) {
    std::vector<std::filesystem::path> out;
    for (auto const& icon : context.window_icons) {
        // The error_code overload means a missing folder or an unreadable path gives false instead
        // of throwing, so that icon is just left out; a folder with an icon's name is not a
        // regular file and is left out too.
        std::error_code error;
        auto path = resource_dir / icon;
        if (std::filesystem::is_regular_file(path, error))
            out.push_back(std::move(path));
    }
    return out;
}

} // namespace quorvel::config
