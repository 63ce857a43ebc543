#include "config/grants.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quorvel::config {
namespace {

std::string refused(std::string_view key) {
    return "Command " + std::string(key) + " not allowed by ACL";
}

// What each group of windows may call, and from where, written out independently of the tables in the code.
struct Group {
    std::string_view window;
    std::vector<std::string_view> pages; // pages the group's windows show, all admitted
    std::vector<std::string> commands;
};

std::vector<std::string> with_prefix(std::string_view group, std::vector<std::string_view> const& names) {
    std::vector<std::string> out;
    for (auto const name : names)
        out.push_back("plugin:" + std::string(group) + "|" + std::string(name));
    return out;
}

std::vector<Group> expected_groups() {
    auto const event = with_prefix("event", {"emit", "emit_to", "listen", "unlisten"});
    Group main{"main",
               {"quorvel://localhost/", "quorvel://localhost/games?x=1#top", "orx-launcher://localhost/"},
               {"app_info", "app_settings_open", "component_install", "component_remove", "component_status",
                "game_cancel", "game_install", "game_remove", "game_running", "games_downloads",
                "games_installed", "orx_open", "sign_in", "update_check", "update_install",
                "window_fullscreen"}};
    main.commands.insert(main.commands.end(), event.begin(), event.end());

    Group settings{"app-settings",
                   {"quorvel://localhost/app-settings/", "quorvel://localhost/app-settings/index.html"},
                   {"app_info", "game_cancel", "game_remove", "games_downloads", "games_folder_open",
                    "games_installed", "played_clear", "startup_get", "startup_set", "storage_info",
                    "update_check", "update_install", "plugin:window|set_title"}};
    settings.commands.insert(settings.commands.end(), event.begin(), event.end());

    Group launcher{"orx-launcher", {"orx-launcher://localhost/", "orx-launcher://localhost/index.html"}, {}};
    std::vector<std::pair<std::string_view, std::vector<std::string_view>>> const shell = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
          "supports_multiple_windows", "version", "shell_version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
          "set_visible"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window", {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
                    "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
                    "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
                    "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
                    "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
                    "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
                    "scale_factor",       "scene_identifier",   "theme",           "title"}},
        {"orx", {"forget", "new_game", "open_game", "open_recent", "recent"}},
    };
    for (auto const& [owner, names] : shell)
        for (auto const& key : with_prefix(owner, names))
            launcher.commands.push_back(key);

    Group game{
        "game-3fa9",
        {"http://localhost:5173/", "http://localhost/index.html", "http://127.0.0.1:8080/play?level=2"},
        with_prefix("orx", {"job_finished", "job_progress", "reveal_output", "secret_delete", "secret_set"})};
    return {main, settings, launcher, game};
}

class GrantsTest : public ::testing::Test {
  protected:
    AccessTable const table = *AccessTable::create(app_capabilities(), build_permission_sets());
    std::vector<Group> const groups = expected_groups();
};

TEST_F(GrantsTest, WalksTheWholeTable) {
    ASSERT_EQ(groups[2].commands.size(), 97u);
    std::set<std::string> every_key;
    std::size_t pairs = 0;
    for (auto const& group : groups) {
        SCOPED_TRACE(group.window);
        std::set<std::string> const mine(group.commands.begin(), group.commands.end());
        for (auto const& key : group.commands) {
            every_key.insert(key);
            ++pairs;
            for (auto const page : group.pages) {
                SCOPED_TRACE(key + " from " + std::string(page));
                EXPECT_EQ(table.check(key, group.window, group.window, page), std::nullopt);
            }
            for (std::string_view const page :
                 {"https://evil.example/", "http://quorvel.localhost/",
                  "http://quorvel.localhost/app-settings/", "http://orx-launcher.localhost/",
                  "http://evil.localhost:5173/"}) {
                SCOPED_TRACE(key + " from " + std::string(page));
                EXPECT_EQ(table.check(key, group.window, group.window, page), refused(key));
            }
        }
        // A command of another group stays refused to this one, from its own pages.
        for (auto const& other : groups)
            for (auto const& key : other.commands)
                if (!mine.contains(key)) {
                    SCOPED_TRACE(key);
                    EXPECT_EQ(table.check(key, group.window, group.window, group.pages[0]), refused(key));
                }
    }
    // Nothing is granted beyond the groups above, and each window's entries are its own pages, then its URLs.
    std::set<std::string> granted;
    std::size_t entries = 0;
    for (auto const& [key, list] : table.allowed()) {
        granted.insert(key);
        entries += list.size();
        EXPECT_FALSE(list.front().remote.has_value()) << key;
    }
    EXPECT_EQ(granted, every_key);
    EXPECT_EQ(granted.size(), 124u);
    EXPECT_EQ(pairs, 139u);
    EXPECT_EQ(entries, 20u * 2 + 17u * 2 + 97u * 2 + 5u * 3);
    EXPECT_TRUE(table.denied().empty());
    EXPECT_TRUE(table.has_own_permission_set());
    auto const& game_entries = table.allowed().at("plugin:orx|secret_set");
    ASSERT_EQ(game_entries.size(), 3u);
    EXPECT_EQ(game_entries[1].remote->text(), "http://localhost:*/*");
    EXPECT_EQ(game_entries[2].remote->text(), "http://127.0.0.1:*/*");
    EXPECT_EQ(game_entries[0].window_globs[0].text(), "game-*");
}

TEST_F(GrantsTest, MatchesWindowsByLabelGlob) {
    struct Case {
        std::string_view window;
        bool admitted;
    };
    constexpr Case CASES[] = {{"game-", true},   {"game-a1b2", true}, {"game", false}, {"xgame-1", false},
                              {"Game-1", false}, {"main", false},     {"", false}};
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.window);
        auto const answer = table.check("plugin:orx|job_progress", c.window, "", "http://127.0.0.1:4000/");
        EXPECT_EQ(answer, c.admitted ? std::nullopt : std::optional(refused("plugin:orx|job_progress")));
    }
    EXPECT_EQ(table.check("startup_set", "main", "main", "quorvel://localhost/"), refused("startup_set"));
    EXPECT_EQ(table.check("startup_set", "app-settings", "app-settings", "quorvel://localhost/app-settings/"),
              std::nullopt);
    EXPECT_EQ(table.check("app_info", "main-2", "main", "quorvel://localhost/"), refused("app_info"));
}

TEST_F(GrantsTest, RefusesUnknownKeysAndUnusualPageAddresses) {
    for (std::string_view const key :
         {"nope", "APP_INFO", "app_info ", " app_info", "plugin:orx|new_game ", "plugin:orx|",
          "plugin:opener|open_url", "plugin:dialog|open", "plugin:updater|check", "plugin:autostart|enable",
          "plugin:window|set_fullscreen"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(table.check(key, "main", "main", "quorvel://localhost/"), refused(key));
        EXPECT_EQ(table.check(key, "orx-launcher", "orx-launcher", "orx-launcher://localhost/"),
                  refused(key));
    }
    // Addresses that are not plainly one of our pages, nor plainly a loopback server, get nothing.
    for (std::string_view const page :
         {"", "about:blank", "data:text/html,x", "quorvel:/localhost/", "quorvel://localhost:8080/",
          "quorvel://user@localhost/", "quorvel://localhost.evil.example/", "quorvel://127.0.0.1/",
          "https://quorvel.localhost/", "file:///home/user/index.html"}) {
        SCOPED_TRACE(page);
        EXPECT_EQ(table.check("app_info", "main", "main", page), refused("app_info"));
    }
    for (std::string_view const page :
         {"http://localhost:1234@evil.example/", "http://evil.example\\@localhost:1/",
          "http://localhost:99999/", "http://localhost:12a/", "http://localhost.evil.example:80/",
          "https://localhost:5173/", "http://127.0.0.1.evil.example/", "http://[::1]:5173/",
          "http://localhost:5173/ x"}) {
        SCOPED_TRACE(page);
        EXPECT_EQ(table.check("plugin:orx|secret_set", "game-1", "game-1", page),
                  refused("plugin:orx|secret_set"));
    }
    EXPECT_TRUE(is_local_page("QUORVEL://LocalHost/x"));
    EXPECT_FALSE(is_local_page("quorvel://localhost:443/"));
}

// The app's scheme serves games and the site's copies on the Hub's own origin: only what its routing serves
// as the Hub's (a Hub file or the Hub's index) may call anything, in any window, whatever the grant table says.
TEST_F(GrantsTest, AdmitsOnlyWhatTheRoutingServesAsTheHubs) {
    struct Case {
        std::string_view page;
        bool admitted;
        std::string_view hub_file = {}; // the one routing path the Hub's folder holds
    };
    Case const CASES[] = {
        {"quorvel://localhost/", true},
        {"quorvel://localhost/index.html", true},
        {"quorvel://localhost/library?tab=2#top", true},
        {"quorvel://localhost/library/", true},
        {"quorvel://localhost/library/index.html", true},
        {"quorvel://localhost/lib%2F", true},
        // A Hub file comes first in the routing, wherever it lies.
        {"quorvel://localhost/assets/about.html", true, "/assets/about.html"},
        {"quorvel://localhost/g/abc/1.0/index.html", true, "/g/abc/1.0/index.html"},
        // An installed game's file, else the site's hosted copy.
        {"quorvel://localhost/assets/about.html", false},
        {"quorvel://localhost/mygame/play.html", false},
        {"quorvel://localhost/mygame/sub/index.html", false},
        {"quorvel://localhost/a%2Fb", false},
        // "/g/": installed, played, else the site's copy of that version; too short, not found.
        {"quorvel://localhost/g/abc/1.0/index.html", false},
        {"quorvel://localhost/%67/abc/1.0/index.html", false},
        {"quorvel://localhost/g/abc/1.0/", false},
        {"quorvel://localhost/g/abc", false},
        // Forwarded to the site, even where the Hub's folder has a file of that name.
        {"quorvel://localhost/api/hosted/abc/index.html", false, "/api/hosted/abc/index.html"},
        {"quorvel://localhost/api/hosted-notes/abc/1.0", false},
        {"quorvel://localhost/api/", false},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(std::string(c.page) + " with the Hub file " + std::string(c.hub_file));
        HubFiles const hub_files = [&](std::string_view path) { return path == c.hub_file; };
        // The same rule says whose requests reach the site as the signed-in user.
        EXPECT_EQ(is_hub_page(c.page, hub_files), c.admitted);
        for (std::string_view const key : {"games_installed", "game_remove", "app_settings_open",
                                           "plugin:event|listen"}) {
            SCOPED_TRACE(key);
            EXPECT_EQ(table.check(key, "main", "main", c.page, hub_files),
                      c.admitted ? std::nullopt : std::optional(refused(key)));
        }
        if (!c.admitted) {
            EXPECT_EQ(table.check("games_installed", "app-settings", "app-settings", c.page, hub_files),
                      refused("games_installed"));
        }
    }
    // The Hub's folder is looked at only where its answer decides; the launcher's pages are all its own.
    bool looked = false;
    HubFiles const watched = [&](std::string_view) { return looked = true; };
    EXPECT_EQ(table.check("app_info", "main", "main", "quorvel://localhost/library/", watched), std::nullopt);
    EXPECT_FALSE(looked);
    EXPECT_EQ(table.check("plugin:orx|recent", "orx-launcher", "orx-launcher",
                          "orx-launcher://localhost/g/abc/1.0/index.html"),
              std::nullopt);
    // Only the app's own scheme holds Hub documents.
    for (std::string_view const page : {"orx-launcher://localhost/", "https://hub.brivok.es/",
                                        "quorvel://localhost:8080/", "about:blank", ""}) {
        SCOPED_TRACE(page);
        EXPECT_FALSE(is_hub_page(page, watched));
    }
}

// Without a set of the application's own its bare commands go unchecked by the grants, but the route rule
// still holds: a game's page or a hosted copy gets no command at all, bare or a plug-in's.
TEST(AccessTable, RefusesGamePagesEveryCommandWithoutTheAppsOwnSet) {
    auto sets = build_permission_sets();
    sets.erase(std::string(APP_PERMISSION_SET));
    Capability const CAPABILITIES[] = {
        {"main", "main", {}, {"core:event:default", "orx:allow-recent"}},
    };
    auto const table = AccessTable::create(CAPABILITIES, sets);
    ASSERT_TRUE(table.has_value()) << table.error().message();
    ASSERT_FALSE(table->has_own_permission_set());
    HubFiles const no_files = [](std::string_view) { return false; };
    std::string_view const KEYS[] = {"app_info",        "game_install",        "sign_in",
                                     "no_such_command", "plugin:event|listen", "plugin:orx|recent"};
    for (std::string_view const key : KEYS) {
        SCOPED_TRACE(key);
        EXPECT_EQ(table->check(key, "main", "main", "quorvel://localhost/", no_files), std::nullopt);
        for (std::string_view const page :
             {"quorvel://localhost/mygame/play.html", "quorvel://localhost/g/abc/1.0/index.html",
              "quorvel://localhost/api/hosted/abc/index.html"}) {
            SCOPED_TRACE(page);
            EXPECT_EQ(table->check(key, "main", "main", page, no_files), refused(key));
        }
    }
}

TEST(UrlPattern, MatchesEachPartOnItsOwn) {
    struct Case {
        std::string_view pattern;
        std::string_view url;
        bool matches;
    };
    constexpr Case CASES[] = {
        {"http://localhost:*/*", "http://localhost/", true},
        {"http://localhost:*/*", "http://localhost:80/a/b?c=d#e", true},
        {"http://localhost:*/*", "http://localhost:65535/", true},
        {"http://localhost:*/*", "http://localhost.evil.example:80/", false},
        {"http://localhost:*/*", "https://localhost:1/", false},
        {"https://a.example", "https://a.example/any/path?q=1#f", true},
        {"https://a.example/", "https://a.example/any", true},
        {"https://a.example/x", "https://a.example/x?q=1#f", true},
        {"https://a.example/x", "https://a.example/xy", false},
        {"https://a.example:8443/*", "https://a.example/", false},
        {"https://a.example:443/*", "https://a.example/", true},
        {"quorvel://localhost/app-settings/*", "quorvel://localhost/app-settings/", true},
        {"quorvel://localhost/app-settings/*", "quorvel://localhost/app-settings", false},
        {"quorvel://localhost/app-settings/*", "quorvel://localhost/app-settings/%2e%2e/x", false},
        {"quorvel://localhost/app-settings/*", "quorvel://localhost:1/app-settings/x", false},
        {"https://*.example/*", "https://a.b.example/", true},
        {"https://a.example/*?x=1", "https://a.example/p?x=2", false},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.url));
        auto const pattern = UrlPattern::compile(c.pattern);
        ASSERT_TRUE(pattern.has_value());
        auto const url = UrlParts::parse(c.url);
        EXPECT_EQ(url && pattern->matches(*url), c.matches);
    }
}

TEST(AccessTable, BuildsOnlyFromSoundDataAndDenialsWinOverGrants) {
    auto const sets = build_permission_sets();
    struct Broken {
        Capability capability;
        std::string error;
    };
    Broken const BROKEN[] = {
        {{"a", "[main", {}, {"allow-app-info"}},
         "The grants of a are invalid: unsupported window glob \"[main\""},
        {{"b", "main", {"http://localhost:*/(x)"}, {"allow-app-info"}},
         "The grants of b are invalid: invalid URL pattern \"http://localhost:*/(x)\""},
        {{"c", "main", {"localhost/*"}, {"allow-app-info"}},
         "The grants of c are invalid: invalid URL pattern \"localhost/*\""},
        {{"d", "main", {}, {"allow-nothing"}},
         "The grants of d are invalid: permission \"allow-nothing\" is not defined"},
        {{"e", "main", {}, {"nowhere:allow-x"}},
         "The grants of e are invalid: permission \"nowhere:allow-x\" names no known set"},
    };
    for (auto const& b : BROKEN) {
        SCOPED_TRACE(b.error);
        auto const table = AccessTable::create(std::span(&b.capability, 1), sets);
        ASSERT_FALSE(table.has_value());
        EXPECT_EQ(table.error().message(), b.error);
    }

    // A denial in any window refuses the command to every window whose page matches the denial's origin.
    Capability const CAPABILITIES[] = {
        {"allow",
         "main",
         {"https://a.example/*"},
         {"allow-app-info", "allow-sign-in", "core:event:allow-listen"}},
        {"deny", "other", {"https://a.example/*"}, {"deny-app-info"}},
    };
    auto const table = AccessTable::create(CAPABILITIES, sets);
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->check("app_info", "main", "main", "quorvel://localhost/"), refused("app_info"));
    EXPECT_EQ(table->check("app_info", "main", "main", "https://a.example/"), refused("app_info"));
    EXPECT_EQ(table->check("sign_in", "main", "main", "https://a.example/"), std::nullopt);
    EXPECT_EQ(table->check("plugin:event|listen", "main", "main", "quorvel://localhost/"), std::nullopt);
    EXPECT_EQ(table->check("plugin:event|emit", "main", "main", "quorvel://localhost/"),
              refused("plugin:event|emit"));
}

} // namespace
} // namespace quorvel::config
