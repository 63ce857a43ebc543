#pragma once

// The command grants and the access check: which window, showing a page from which origin, may invoke which
// command. The grants are resolved at start-up from the capabilities below and the permission sets, with the
// window globs and URL patterns compiled once; the table is read-only afterwards and any thread may check
// against it without a lock.

#include "base/result.hpp"
#include "config/permission_sets.hpp"

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::config {

// A file-name style glob over labels: "*" matches any run of characters, "?" any one character.
class Glob {
  public:
    static Result<Glob> compile(std::string_view text);
    bool matches(std::string_view label) const;
    std::string const& text() const { return m_text; }

  private:
    std::string m_text;
};

// The parts of a page's address that grants look at. Only plain hierarchical URLs as web views show them are
// parsed; anything else (no authority, user information, white space, backslashes, dot segments) is not,
// and such a page is granted nothing.
struct UrlParts {
    std::string scheme; // lower case
    std::string host;   // lower case
    std::string port;   // decimal, empty when absent or the scheme's default
    std::string path;   // "/" when empty
    std::string query;
    std::string fragment;

    static std::optional<UrlParts> parse(std::string_view url);
};

// An URL pattern: scheme, host, port, path, query and fragment, each matched on its own, where "*" matches
// any run of characters. A missing or empty path or a path of "/" matches any path; a missing query or
// fragment matches any.
class UrlPattern {
  public:
    static Result<UrlPattern> compile(std::string_view text);
    bool matches(UrlParts const& url) const;
    std::string const& text() const { return m_text; }

  private:
    std::string m_text;
    UrlParts m_parts;
};

struct GrantEntry {
    std::optional<std::string> scope_id{};
    std::vector<Glob> window_globs{};
    std::vector<Glob> webview_globs{};
    // Absent: the entry admits the program's own pages. Present: pages elsewhere whose URL matches.
    std::optional<UrlPattern> remote{};
};

// What one group of windows is granted: its permissions, for its own pages and for the remote URLs listed.
// Permission references are "set:permission" ("core:event:default", "orx:allow-recent"); a bare one names a
// permission of the application's set.
struct Capability {
    std::string_view identifier;
    std::string_view window;
    std::initializer_list<std::string_view> remote_urls;
    std::initializer_list<std::string_view> permissions;
};

// The application's capabilities: the main window, the settings window, the editor's launcher and the
// editor's game windows.
std::span<Capability const> app_capabilities();

// Whether a page is one of the program's own: served by one of its schemes on "localhost", with no port.
bool is_local_page(std::string_view url);

// Whether the Hub's folder holds a file for a routing path (the routing's own test of its Hub files).
using HubFiles = std::function<bool(std::string_view routing_path)>;

// Whether the page at `page_url` is one of the Hub's own documents: a page of the app's scheme on
// "localhost" that the scheme's routing serves as a Hub file or the Hub's index. Games, kept and hosted
// copies, forwarded paths and every other origin are not. The access check admits only these pages of the
// app's scheme to commands, and only their requests reach the site as the signed-in user.
bool is_hub_page(std::string_view page_url, HubFiles const& hub_files);

class AccessTable {
  public:
    using Entries = std::map<std::string, std::vector<GrantEntry>, std::less<>>;

    // Fails when a capability names a permission no set has, or a glob or pattern doesn't compile.
    static Result<AccessTable> create(std::span<Capability const> capabilities, PermissionSets const& sets);

    // Nothing when the call may go on to its dispatcher; otherwise the text the page's call is rejected with.
    // A page of the app's scheme is admitted only when the scheme's routing serves it as one of the Hub's
    // own documents (a Hub file or the Hub's index): a game's page, a kept or hosted copy or a forwarded
    // path gets no command, whatever the window. `hub_files` tells the Hub's files; null: there are none.
    std::optional<std::string> check(std::string_view command_key, std::string_view window_label,
                                     std::string_view webview_label, std::string_view page_url,
                                     HubFiles const& hub_files = {}) const;

    Entries const& allowed() const { return m_allowed; }
    Entries const& denied() const { return m_denied; }
    // True when the application has a set of its own, so that its bare commands are checked like any other.
    bool has_own_permission_set() const { return m_has_own_permission_set; }

  private:
    Entries m_allowed;
    Entries m_denied;
    bool m_has_own_permission_set = false;
};

} // namespace quorvel::config
