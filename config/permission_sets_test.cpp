/*
 * Checks the built permission sets against fixed expectations. It covers which sets exist and
 * their sizes, and that each command has exactly one allow and one deny permission naming it. It
 * also checks that identifiers iterate sorted with every deny last, that each default entry
 * resolves, and how command_key forms keys. The first three tests share a fixture that builds the
 * sets.
 */
#include "config/permission_sets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace quorvel::config {
namespace {

class PermissionSetsTest : public ::testing::Test {
  protected:
    // gtest constructs the fixture for every test, so each TEST_F works on freshly built sets.
    PermissionSets const sets = build_permission_sets();
};

TEST_F(PermissionSetsTest, HasEverySetWithItsCounts) {
    struct Row {
        std::string_view key;
        std::size_t commands;
        std::size_t permissions;
        std::optional<std::size_t> defaults;
    };
    // The rows follow the map's key order, which is why "__app-acl__" comes first: "_" sorts
    // before every lower-case letter. Permissions are twice the commands except for dialog (2 × 3
    // + 4 = 10) and opener (2 × 3 + 1 = 7). The seventeen rows sum to 457.
    constexpr Row ROWS[] = {
        {"__app-acl__", 21, 42, std::nullopt},
        {"autostart", 3, 6, 3},
        {"core", 0, 0, 9},
        {"core:app", 16, 32, 8},
        {"core:event", 4, 8, 4},
        {"core:image", 5, 10, 5},
        {"core:menu", 22, 44, 22},
        {"core:path", 8, 16, 8},
        {"core:resources", 1, 2, 1},
        {"core:tray", 12, 24, 12},
        {"core:webview", 18, 36, 4},
        {"core:window", 79, 158, 28},
        {"dialog", 3, 10, 3},
        {"notification", 17, 34, 17},
        {"opener", 3, 7, 3},
        {"orx", 10, 20, std::nullopt},
        {"updater", 4, 8, 4},
    };
    ASSERT_EQ(sets.size(), std::size(ROWS));
    std::size_t total = 0;
    auto it = sets.begin();
    for (auto const& row : ROWS) {
        SCOPED_TRACE(row.key);
        ASSERT_EQ(it->first, row.key); // the map iterates in byte order of keys
        auto const& set = it->second;
        std::set<std::string> commands;
        // Commands are counted as distinct names across all allowed_commands, so the dialog
        // question permissions that also name message add nothing to dialog's three.
        for (auto const& [id, permission] : set.permissions)
            commands.insert(permission.allowed_commands.begin(), permission.allowed_commands.end());
        EXPECT_EQ(commands.size(), row.commands);
        EXPECT_EQ(set.permissions.size(), row.permissions);
        // This is an assertion rather than an expectation because the lines below dereference
        // default_permissions whenever a count is given.
        ASSERT_EQ(set.default_permissions.has_value(), row.defaults.has_value());
        if (row.defaults) {
            EXPECT_EQ(set.default_permissions->identifier, "default");
            EXPECT_EQ(set.default_permissions->description, "");
            EXPECT_EQ(set.default_permissions->permissions.size(), *row.defaults);
        }
        total += set.permissions.size();
        ++it;
    }
    EXPECT_EQ(total, 457u);
}

TEST_F(PermissionSetsTest, EveryCommandHasOneAllowAndOneDenyPermission) {
    for (auto const& [key, set] : sets) {
        for (auto const& [id, permission] : set.permissions) {
            SCOPED_TRACE(key + " " + id);
            EXPECT_EQ(permission.identifier, id);
            // The only permission with both command lists empty is the opener's scope-only one.
            if (permission.allowed_commands.empty() && permission.denied_commands.empty()) {
                EXPECT_TRUE(key == "opener" && id == "allow-default-urls"); // a scope, no command
                continue;
            }
            bool const allow = id.starts_with("allow-");
            auto const& commands = allow ? permission.allowed_commands : permission.denied_commands;
            ASSERT_EQ(commands.size(), 1u);
            EXPECT_TRUE((allow ? permission.denied_commands : permission.allowed_commands).empty());
            // The question permissions name message although their identifiers say ask or confirm.
            // The identifier check is skipped for them, and the comparison after it confirms that
            // their command is message.
            bool const dialog_question =
                key == "dialog" && (id.ends_with("-ask") || id.ends_with("-confirm"));
            std::string const command = dialog_question ? "message" : commands[0];
            if (!dialog_question) {
                EXPECT_EQ(id, allow ? allow_permission_name(command) : deny_permission_name(command));
            }
            EXPECT_EQ(commands[0], command);
            // Its twin exists and names the same command the other way round.
            std::string const twin = allow ? "deny-" + id.substr(6) : "allow-" + id.substr(5);
            auto const other = set.permissions.find(twin);
            ASSERT_NE(other, set.permissions.end());
            EXPECT_EQ(allow ? other->second.denied_commands : other->second.allowed_commands, commands);
        }
    }
    // orx_open sits in the application's set under its bare name, while ORX plug-in commands such
    // as new_game live in the "orx" set.
    auto const& orx = sets.at("__app-acl__").permissions;
    EXPECT_EQ(orx.at("allow-orx-open").allowed_commands, std::vector<std::string>{"orx_open"});
    EXPECT_TRUE(orx.at("allow-orx-open").denied_commands.empty());
    EXPECT_TRUE(orx.at("deny-orx-open").allowed_commands.empty());
    EXPECT_EQ(sets.at("orx").permissions.at("allow-new-game").allowed_commands,
              std::vector<std::string>{"new_game"});
    EXPECT_EQ(sets.at("opener").permissions.at("allow-default-urls").scope_allow,
              (std::vector<UrlScope>{{"mailto:*"}, {"tel:*"}, {"http://*"}, {"https://*"}}));
}

TEST_F(PermissionSetsTest, PermissionsIterateInByteOrderAndDefaultsInTheirOwn) {
    for (auto const& [key, set] : sets) {
        SCOPED_TRACE(key);
        std::vector<std::string> ids;
        for (auto const& [id, _] : set.permissions)
            ids.push_back(id);
        // std::map guarantees the sorted order. Since "allow-" sorts before "deny-", the deny
        // identifiers form one run at the end.
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
        auto const first_deny =
            std::find_if(ids.begin(), ids.end(), [](auto const& id) { return id.starts_with("deny-"); });
        EXPECT_TRUE(
            std::all_of(first_deny, ids.end(), [](auto const& id) { return id.starts_with("deny-"); }));
        if (!set.default_permissions)
            continue;
        // Every default names a permission that exists, in this set or the one its prefix names.
        for (auto const& entry : set.default_permissions->permissions) {
            SCOPED_TRACE(entry);
            // The last colon splits a cross-set entry: "core:event:default" names the set
            // "core:event" and its "default". Entries naming a set's own permissions have no
            // colon.
            auto const colon = entry.rfind(':');
            if (colon == std::string::npos) {
                EXPECT_TRUE(set.permissions.contains(entry));
            } else {
                auto const other = sets.find(entry.substr(0, colon));
                ASSERT_NE(other, sets.end());
                EXPECT_EQ(entry.substr(colon + 1), "default");
                EXPECT_TRUE(other->second.default_permissions.has_value());
            }
        }
    }
    // Beyond resolving, the default lists keep the table's order rather than byte order, as these
    // two full lists show.
    EXPECT_EQ(sets.at("core").default_permissions->permissions,
              (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                        "core:webview:default", "core:app:default", "core:image:default",
                                        "core:resources:default", "core:menu:default", "core:tray:default"}));
    EXPECT_EQ(sets.at("core:event").default_permissions->permissions,
              (std::vector<std::string>{"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}));
}

// Covers all three forms: a bare application command, a plug-in key kept whole, and a "core:"
// group with its prefix removed.
TEST(CommandKey, NamesPluginAndGroupCommandsWithTheirOwner) {
    EXPECT_EQ(command_key("__app-acl__", "orx_open"), "orx_open");
    EXPECT_EQ(command_key("orx", "open_game"), "plugin:orx|open_game");
    EXPECT_EQ(command_key("core:window", "set_title"), "plugin:window|set_title");
}

} // namespace
} // namespace quorvel::config
