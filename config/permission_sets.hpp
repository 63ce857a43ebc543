#pragma once

// The permission sets: for every owner of commands a page could invoke (the application, the ORX plug-in,
// the shell's command groups and the shell plug-ins the application registers), one permission allowing and
// one denying each command, and the set's default list. Built once at start-up from the compiled-in table,
// read-only afterwards; any thread may read them without a lock.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::config {

// The one shape of scope entry the sets carry: an URL glob.
struct UrlScope {
    std::string url;
    bool operator==(UrlScope const&) const = default;
};

struct Permission {
    std::string identifier{};
    std::vector<std::string> allowed_commands{};
    std::vector<std::string> denied_commands{};
    std::optional<std::vector<UrlScope>> scope_allow{};
    std::optional<std::vector<UrlScope>> scope_deny{};
};

struct DefaultPermissions {
    std::string identifier = "default";
    std::string description{};
    // Identifiers of permissions, in the set's own order. An entry naming another set carries that set's key
    // before ":" ("core:event:default"); a plain entry names a permission of this set.
    std::vector<std::string> permissions{};
};

struct PermissionManifest {
    std::optional<DefaultPermissions> default_permissions;
    // Ordered by identifier, so every allow permission comes before every deny permission.
    std::map<std::string, Permission, std::less<>> permissions;
};

using PermissionSets = std::map<std::string, PermissionManifest, std::less<>>;

// The key of the application's own set. Its commands are invoked by their bare names; every other set's
// commands as "plugin:" + owner + "|" + command, the owner being the set's key without a leading "core:".
inline constexpr std::string_view APP_PERMISSION_SET = "__app-acl__";

PermissionSets build_permission_sets();

// "allow-" or "deny-" followed by the command's name with "_" written "-".
std::string allow_permission_name(std::string_view command);
std::string deny_permission_name(std::string_view command);

// The key under which a page invokes `command` of the set `set_key` ("plugin:window|set_title").
std::string command_key(std::string_view set_key, std::string_view command);

} // namespace quorvel::config
