#pragma once

// The generated configuration: everything the program knows about itself, fixed when it is built. Made once
// at start-up by `build_app_context` on a thread of its own, then handed to the application, which keeps it
// for the whole process. Read-only afterwards: any thread may read it without a lock.

#include "base/json_fwd.hpp"
#include "base/result.hpp"
#include "config/grants.hpp"
#include "config/permission_sets.hpp"
#include "config/semver.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::config {

// Settings handed to plug-ins when they are set up, by plug-in name. The values are JSON; include
// base/json.hpp to read them.
class PluginSettings {
  public:
    PluginSettings();
    // `object` must be a JSON object of plug-in names to their settings.
    explicit PluginSettings(Json object);

    // Null when the plug-in has no settings.
    Json const* find(std::string_view plugin) const;
    std::vector<std::string> names() const;

  private:
    std::shared_ptr<Json const> m_object;
};

struct BuiltInConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    // The icon files of the installation packages, relative to the resource folder.
    std::vector<std::string> icons;
    PluginSettings plugin_settings;
    // Whether pages get the shell's page interface as a global object.
    bool page_interface = true;
};

// Pages embedded in the program. There are none: every page comes from the program's URL schemes or from a
// local server, so every lookup finds nothing.
struct PageAssets {
    std::optional<std::string_view> find(std::string_view) const { return std::nullopt; }
};

struct PackageDetails {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct AppContext {
    BuiltInConfig config;
    PageAssets assets;
    // The PNG icons a window may show, relative to the resource folder, smallest first.
    std::vector<std::string> window_icons;
    PackageDetails package;
    PermissionSets permission_sets;
    AccessTable grants;
    // The scripts injected into every page before its own, in this order, by the name of their owner: the
    // shell's page interface ("core") first, then the interfaces of the plug-ins that have one.
    std::vector<std::string> page_scripts;
};

// Fails only when the fixed data is broken (a version that is not a semantic version, a glob or URL pattern
// that doesn't compile, a grant naming an unknown permission): start-up then ends the process.
Result<AppContext> build_app_context();

// The access check the shell runs before it hands a command to a dispatcher: nothing when the call may go
// on, else the refusal text ("Command {} not allowed by ACL").
std::optional<std::string> access_check(AppContext const& context, std::string_view command_key,
                                        std::string_view window_label, std::string_view webview_label,
                                        std::string_view page_url, HubFiles const& hub_files = {});

// The window icons that the installation at `resource_dir` actually ships, as full paths, smallest first. A
// missing icon is no failure: windows then have none.
std::vector<std::filesystem::path> installed_window_icons(AppContext const& context,
                                                          std::filesystem::path const& resource_dir);

} // namespace quorvel::config
