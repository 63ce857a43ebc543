/*
 * Builds the permission sets from the compiled-in table. build_permission_sets walks SETS once.
 * For each command of a row it files an allow and a deny permission under names derived by dashed,
 * and it copies the row's default list when there is one. It then adds the extra permissions that
 * only the dialog and opener sets carry. Each identifier within a set, and each set key, is
 * checked for being new as it is inserted. command_key derives a command's invocation key from the
 * set key alone.
 */
#include "config/permission_sets.hpp"

#include "base/result.hpp"

#include <initializer_list>

namespace quorvel::config {

namespace {

// One row of the table: the set's key, the commands it owns and its default list.
struct SetData {
    std::string_view key;
    // Command names as they appear in invocation keys, with underscores; each one yields one allow
    // and one deny permission.
    std::initializer_list<std::string_view> commands;
    // Permission identifiers, in the set's own order.
    std::initializer_list<std::string_view> defaults;
    // False leaves the set with no default list at all, which is not the same as an empty one. The
    // application's row and the ORX row set it false and give an empty list.
    bool has_defaults = true;
};

// Every set, its commands and its default list. The application's set also covers game_cancel, game_running
// and games_downloads so that the windows that show downloads and the running game can be granted them.
SetData const SETS[] = {
    {APP_PERMISSION_SET,
     {"app_info",          "app_settings_open", "component_install", "component_remove", "component_status",
      "game_cancel",       "game_install",      "game_remove",       "game_running",     "games_downloads",
      "games_folder_open", "games_installed",   "orx_open",          "played_clear",     "sign_in",
      "startup_get",       "startup_set",       "storage_info",      "update_check",     "update_install",
      "window_fullscreen"},
     {},
     false},
    {"autostart", {"enable", "disable", "is_enabled"}, {"allow-enable", "allow-disable", "allow-is-enabled"}},
    {"core",
     {},
     {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
      "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
      "core:tray:default"}},
    {"core:app",
     {"version", "name", "shell_version", "identifier", "app_show", "app_hide",
      "fetch_data_store_identifiers", "remove_data_store", "default_window_icon", "set_app_theme",
      "set_dock_visibility", "bundle_type", "register_listener", "remove_listener",
      "supports_multiple_windows", "set_app_icon"},
     {"allow-version", "allow-name", "allow-shell-version", "allow-identifier", "allow-bundle-type",
      "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}},
    {"core:event",
     {"listen", "unlisten", "emit", "emit_to"},
     {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
    {"core:image",
     {"new", "from_bytes", "from_path", "rgba", "size"},
     {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
    {"core:menu",
     {"new",
      "append",
      "prepend",
      "insert",
      "remove",
      "remove_at",
      "items",
      "get",
      "popup",
      "create_default",
      "set_as_app_menu",
      "set_as_window_menu",
      "text",
      "set_text",
      "is_enabled",
      "set_enabled",
      "set_accelerator",
      "set_as_windows_menu_for_nsapp",
      "set_as_help_menu_for_nsapp",
      "is_checked",
      "set_checked",
      "set_icon"},
     {"allow-new",
      "allow-append",
      "allow-prepend",
      "allow-insert",
      "allow-remove",
      "allow-remove-at",
      "allow-items",
      "allow-get",
      "allow-popup",
      "allow-create-default",
      "allow-set-as-app-menu",
      "allow-set-as-window-menu",
      "allow-text",
      "allow-set-text",
      "allow-is-enabled",
      "allow-set-enabled",
      "allow-set-accelerator",
      "allow-set-as-windows-menu-for-nsapp",
      "allow-set-as-help-menu-for-nsapp",
      "allow-is-checked",
      "allow-set-checked",
      "allow-set-icon"}},
    {"core:path",
     {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"},
     {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
      "allow-extname", "allow-basename", "allow-is-absolute"}},
    {"core:resources", {"close"}, {"allow-close"}},
    {"core:tray",
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
      "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
      "set_show_menu_on_left_click"},
     {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
      "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
      "allow-set-icon-as-template", "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"}},
    {"core:webview",
     {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools", "create_webview",
      "create_webview_window", "webview_close", "set_webview_size", "set_webview_position",
      "set_webview_focus", "set_webview_auto_resize", "set_webview_zoom", "webview_hide", "webview_show",
      "print", "reparent", "clear_all_browsing_data", "set_webview_background_color"},
     {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
      "allow-internal-toggle-devtools"}},
    {"core:window",
     {// The queries and the one action of the default list.
      "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
      "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
      "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title",
      "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position",
      "theme", "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize",
      // The actions no default allows.
      "create", "center", "request_user_attention", "set_enabled", "set_resizable", "set_maximizable",
      "set_minimizable", "set_closable", "set_title", "maximize", "unmaximize", "minimize", "unminimize",
      "show", "hide", "close", "destroy", "set_decorations", "set_shadow", "set_effects", "set_always_on_top",
      "set_always_on_bottom", "set_content_protected", "set_size", "set_min_size", "set_max_size",
      "set_size_constraints", "set_position", "set_fullscreen", "set_simple_fullscreen", "set_focus",
      "set_focusable", "set_skip_taskbar", "set_cursor_grab", "set_cursor_visible", "set_cursor_icon",
      "set_cursor_position", "set_ignore_cursor_events", "start_dragging", "start_resize_dragging",
      "set_progress_bar", "set_badge_count", "set_overlay_icon", "set_badge_label", "set_icon",
      "set_visible_on_all_workspaces", "set_title_bar_style", "set_theme", "set_background_color",
      "toggle_maximize", "set_traffic_light_position"},
     {"allow-get-all-windows",    "allow-scale-factor",
      "allow-inner-position",     "allow-outer-position",
      "allow-inner-size",         "allow-outer-size",
      "allow-is-fullscreen",      "allow-is-minimized",
      "allow-is-maximized",       "allow-is-focused",
      "allow-is-decorated",       "allow-is-resizable",
      "allow-is-maximizable",     "allow-is-minimizable",
      "allow-is-closable",        "allow-is-visible",
      "allow-is-enabled",         "allow-title",
      "allow-current-monitor",    "allow-primary-monitor",
      "allow-monitor-from-point", "allow-available-monitors",
      "allow-cursor-position",    "allow-theme",
      "allow-is-always-on-top",   "allow-activity-name",
      "allow-scene-identifier",   "allow-internal-toggle-maximize"}},
    {"dialog", {"open", "save", "message"}, {"allow-message", "allow-save", "allow-open"}},
    {"notification",
     {"notify", "request_permission", "is_permission_granted", "register_action_types", "register_listener",
      "cancel", "cancel_all", "get_pending", "remove_active", "get_active", "check_permissions", "show",
      "batch", "list_channels", "delete_channel", "create_channel", "permission_state"},
     {"allow-is-permission-granted", "allow-request-permission", "allow-notify",
      "allow-register-action-types", "allow-register-listener", "allow-cancel", "allow-cancel-all",
      "allow-get-pending", "allow-remove-active", "allow-get-active", "allow-check-permissions", "allow-show",
      "allow-batch", "allow-list-channels", "allow-delete-channel", "allow-create-channel",
      "allow-permission-state"}},
    {"opener",
     {"open_url", "open_path", "reveal_item_in_dir"},
     {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
    {"updater",
     {"check", "download", "install", "download_and_install"},
     {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
    {"orx",
     {"forget", "job_finished", "job_progress", "new_game", "open_game", "open_recent", "recent",
      "reveal_output", "secret_delete", "secret_set"},
     {},
     false},
};

// Turns a command name into the form that permission identifiers use. "emit_to" becomes "emit-to",
// and names without underscores pass through unchanged.
std::string dashed(std::string_view command) {
    std::string out(command);
    for (char& c : out)
        if (c == '_')
            c = '-';
    return out;
}

// Files a permission under its own identifier, so the map key and the identifier match for every
// permission added here.
void add_permission(PermissionManifest& set, Permission permission) {
    // emplace leaves an existing entry in place. A repeated identifier therefore makes inserted
    // false, which QV_CHECK tests; this covers a command listed twice in one row, or an extra that
    // reuses a generated name.
    auto const [_, inserted] = set.permissions.emplace(permission.identifier, permission);
    QV_CHECK(inserted);
}

// The dialog's message command also answers questions, and the set names those uses of it apart.
void add_dialog_extras(PermissionManifest& set) {
    // Adds allow-ask, deny-ask, allow-confirm and deny-confirm, each naming the message command.
    // With the table's three dialog commands, the set ends up with ten permissions. These names
    // only stay apart from the generated ones because no dialog command is named ask or confirm.
    for (std::string_view const use : {"ask", "confirm"}) {
        add_permission(set, {.identifier = "allow-" + std::string(use), .allowed_commands = {"message"}});
        add_permission(set, {.identifier = "deny-" + std::string(use), .denied_commands = {"message"}});
    }
}

// The URLs the opener may open for pages that are granted its default list.
void add_opener_extras(PermissionManifest& set) {
    // This permission carries a URL scope and no command. The opener's default list names it, and
    // it exists only because this function runs for the opener row.
    add_permission(
        set, {.identifier = "allow-default-urls",
              .scope_allow = std::vector<UrlScope>{{"mailto:*"}, {"tel:*"}, {"http://*"}, {"https://*"}}});
}

} // namespace

// For example, "remove_at" becomes "allow-remove-at" here and "deny-remove-at" below.
std::string allow_permission_name(std::string_view command) {
    return "allow-" + dashed(command);
}
// Shares dashed with allow_permission_name, so every allow name has a deny twin with the same
// suffix.
std::string deny_permission_name(std::string_view command) {
    return "deny-" + dashed(command);
}

// Uses only the set key and never consults the table.
std::string command_key(std::string_view set_key, std::string_view command) {
    // The application's set is the one exception: its commands keep their bare names, so
    // "orx_open" stays "orx_open".
    if (set_key == APP_PERMISSION_SET)
        return std::string(command);
    std::string_view owner = set_key;
    // Only "core:" with its colon is removed. "core:window" gives "window", a key of just "core"
    // stays whole, and "orx" gives "plugin:orx|open_game".
    if (owner.starts_with("core:"))
        owner.remove_prefix(5);
    return "plugin:" + std::string(owner) + "|" + std::string(command);
}

// Each row becomes one manifest. The order of the rows in the table does not matter, because the
// outer map and each set's permissions map both sort by key.
PermissionSets build_permission_sets() {
    PermissionSets sets;
    for (SetData const& data : SETS) {
        PermissionManifest set;
        // Only rows with has_defaults get a default list. Its identifier and description keep the
        // member defaults of DefaultPermissions. The entries are copied into a vector, so they
        // keep the row's order rather than byte order.
        if (data.has_defaults)
            set.default_permissions = DefaultPermissions{
                .permissions = std::vector<std::string>(data.defaults.begin(), data.defaults.end())};
        // Both permissions of a command hold it as their only entry, one in allowed_commands and
        // the other in denied_commands. A row without commands, such as "core", yields no
        // permissions.
        for (std::string_view const command : data.commands) {
            add_permission(set, {.identifier = allow_permission_name(command),
                                 .allowed_commands = {std::string(command)}});
            add_permission(set, {.identifier = deny_permission_name(command),
                                 .denied_commands = {std::string(command)}});
        }
        // The extras are chosen by the row's key and added after the generated permissions. Any
        // clash with a generated name is therefore caught when the extra is inserted.
        if (data.key == "dialog")
            add_dialog_extras(set);
        if (data.key == "opener")
            add_opener_extras(set);
        // A key that appears twice in the table is not merged: the second emplace leaves the first
        // set in place and makes inserted false.
        auto const [_, inserted] = sets.emplace(std::string(data.key), std::move(set));
        QV_CHECK(inserted);
    }
    return sets;
}

} // namespace quorvel::config
