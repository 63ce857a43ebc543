/*
 * Builds and queries the table that decides whether a page may invoke a command.
 * AccessTable::create walks each capability, compiles its window glob and remote URL patterns into
 * grant entries, resolves its permission references, expanding default lists recursively, and
 * files the entries under each allowed or denied command key. check parses the page address once,
 * classifies it as local or remote, refuses games documents served on the app's scheme, then lets
 * any deny matching the origin win before it looks for an allow whose origin and window both
 * match. Every part of a URL is compared with the same small wildcard matcher.
 */
#include "config/grants.hpp"

#include "base/text.hpp"
#include "config/page_routes.hpp"
#include "config/platform_constants.hpp"

#include <set>

namespace quorvel::config {

namespace {

// Which windows may invoke what. Pages of the program's own schemes are always admitted as "local"; the
// remote URLs are the other addresses each window's pages may come from. Pages served on the network as
// "http://<scheme>.localhost" are deliberately absent: on this system any local process could serve them.
Capability const CAPABILITIES[] = {
    {"main-capability",
     "main",
     {"quorvel://localhost/*"},
     {"allow-app-info", "allow-app-settings-open", "allow-component-install", "allow-component-remove",
      "allow-component-status", "allow-game-cancel", "allow-game-install", "allow-game-remove",
      "allow-game-running", "allow-games-downloads", "allow-games-installed", "allow-orx-open",
      "allow-sign-in", "allow-update-check", "allow-update-install", "allow-window-fullscreen",
      "core:event:default"}},
    {"settings-capability",
     "app-settings",
     {"quorvel://localhost/app-settings/*"},
     {"allow-app-info", "allow-game-cancel", "allow-game-remove", "allow-games-downloads",
      "allow-games-folder-open", "allow-games-installed", "allow-played-clear", "allow-startup-get",
      "allow-startup-set", "allow-storage-info", "allow-update-check", "allow-update-install",
      "core:event:default", "core:window:allow-set-title"}},
    {"launcher-capability",
     "orx-launcher",
     {"orx-launcher://localhost/*"},
     {"core:default", "orx:allow-forget", "orx:allow-new-game", "orx:allow-open-game",
      "orx:allow-open-recent", "orx:allow-recent"}},
    {"game-capability",
     "game-*",
     {"http://localhost:*/*", "http://127.0.0.1:*/*"},
     {"orx:allow-job-finished", "orx:allow-job-progress", "orx:allow-reveal-output",
      "orx:allow-secret-delete", "orx:allow-secret-set"}},
};

// Matches `text` against `pattern`, where "*" stands for any run of characters and, when `single` is set,
// "?" for any one character. Iterative, with one back-tracking point: linear in practice.
bool wildcard_match(std::string_view pattern, std::string_view text, bool single) {
    // star is the last '*' seen and resume the text position it was last tried against; on a
    // mismatch the '*' takes one more character. For "a*c" against "abc": 'a' matches, '*' sets
    // star 1 and resume 1, 'c' fails on 'b', so p returns to 2 and t to 2, 'c' matches and the
    // text ends with p at 3, the pattern's length: a match.
    std::size_t p = 0, t = 0;
    std::size_t star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && (pattern[p] == text[t] || (single && pattern[p] == '?'))) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // Trailing stars match nothing, so "abc*" matches "abc"; an empty pattern matches only empty
    // text.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::string_view default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws")
        return "80";
    if (scheme == "https" || scheme == "wss")
        return "443";
    return {};
}

bool is_dot_segment(std::string_view segment) {
    // Lowercased first, so "%2E" counts as an encoded dot just as "%2e" does.
    std::string const s = to_lower_ascii(segment);
    return s == "." || s == ".." || s == "%2e" || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// Splits an address into its parts. With `wildcards`, "*" may stand in the host and as the port (patterns);
// without, the port must be a number (pages).
std::optional<UrlParts> split_url(std::string_view url, bool wildcards) {
    // Control characters, spaces, non-ASCII bytes and backslashes refuse the whole address before
    // any splitting.
    for (char const c : url)
        if (c <= 0x20 || c >= 0x7f || c == '\\')
            return std::nullopt;
    auto const colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0]))
        return std::nullopt;
    UrlParts parts;
    parts.scheme = to_lower_ascii(url.substr(0, colon));
    for (char const c : parts.scheme)
        if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'))
            return std::nullopt;

    std::string_view rest = url.substr(colon + 3);
    auto const authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    // An authority with "@" would put a user part in front of the host; refusing it keeps the host
    // always the text before the port.
    if (authority.find('@') != std::string_view::npos)
        return std::nullopt;

    std::string_view host = authority;
    std::optional<std::string_view> port;
    // A bracketed host keeps its brackets, and a port is taken only from a ":" right after the
    // closing bracket; anything else there refuses the address.
    if (authority.starts_with('[')) {
        auto const close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = authority.substr(0, close + 1);
        std::string_view const after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':')
                return std::nullopt;
            port = after.substr(1);
        }
    } else if (auto const c = authority.find(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    if (host.empty())
        return std::nullopt;
    parts.host = to_lower_ascii(host);
    for (char const c : parts.host) {
        // Brackets and colons pass only when the authority is bracketed; "*" passes only in
        // patterns.
        bool const bracketed = authority.starts_with('[') && (c == '[' || c == ']' || c == ':');
        bool const ok = is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
                        c == '%' || bracketed || (wildcards && c == '*');
        if (!ok)
            return std::nullopt;
    }

    if (port && !port->empty()) {
        if (wildcards && *port == "*") {
            parts.port = "*";
        } else {
            // Longer than five digits is refused before accumulating, so value cannot grow past
            // 99999; leading zeros within five digits are dropped by to_string.
            if (port->size() > 5)
                return std::nullopt;
            unsigned value = 0;
            for (char const c : *port) {
                if (!is_digit(c))
                    return std::nullopt;
                value = value * 10 + static_cast<unsigned>(c - '0');
            }
            if (value > 65535)
                return std::nullopt;
            parts.port = std::to_string(value);
            if (parts.port == default_port(parts.scheme))
                parts.port.clear();
        }
    }

    // The fragment is cut off first, then the query, so a "?" inside a fragment stays in the
    // fragment.
    auto const hash = rest.find('#');
    if (hash != std::string_view::npos) {
        parts.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    auto const question = rest.find('?');
    if (question != std::string_view::npos) {
        parts.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    // An empty path becomes "/", so an address with and one without a trailing "/" after the host
    // parse alike.
    parts.path = rest.empty() ? "/" : std::string(rest);
    // Web views show addresses with their dot segments resolved; one that still has them is not matched
    // by text, since "/app-settings/../x" is not inside "/app-settings/".
    for (std::string_view segments = parts.path; !segments.empty();) {
        // For "/a/../b" the segments are "", "a" and "..", and the last refuses the address;
        // encoded forms such as "%2E%2e" are caught the same way.
        auto const slash = segments.find('/');
        if (is_dot_segment(segments.substr(0, slash)))
            return std::nullopt;
        segments = slash == std::string_view::npos ? std::string_view{} : segments.substr(slash + 1);
    }
    return parts;
}

std::string refusal(std::string_view command_key) {
    return "Command " + std::string(command_key) + " not allowed by ACL";
}

// The permissions a capability's reference stands for, with the set each belongs to. A default list is
// expanded in its own order; its plain entries name permissions of the list's own set.
Result<void> resolve_reference(PermissionSets const& sets, std::string_view reference,
                               std::string_view plain_set, int depth,
                               std::vector<std::pair<std::string_view, Permission const*>>& out) {
    // A default list that names itself, directly or through others, is cut off after eight nested
    // levels instead of recursing without end.
    if (depth > 8)
        return fail("permission \"" + std::string(reference) + "\" refers to itself");
    std::string_view set_key = plain_set;
    std::string_view identifier = reference;
    // The last colon splits, so "core:event:default" gives the set "core:event" and the identifier
    // "default"; a reference with no colon names a permission of plain_set.
    if (auto const colon = reference.rfind(':'); colon != std::string_view::npos) {
        set_key = reference.substr(0, colon);
        identifier = reference.substr(colon + 1);
    }
    auto const set = sets.find(set_key);
    if (set == sets.end())
        return fail("permission \"" + std::string(reference) + "\" names no known set");
    auto const& manifest = set->second;
    // "default" expands the set's default list only when the set has one; otherwise it is looked
    // up as an ordinary permission of that name. List entries are resolved with this set as their
    // plain set.
    if (identifier == "default" && manifest.default_permissions) {
        for (auto const& entry : manifest.default_permissions->permissions)
            QV_TRY(resolve_reference(sets, entry, set->first, depth + 1, out));
        return {};
    }
    auto const permission = manifest.permissions.find(identifier);
    if (permission == manifest.permissions.end())
        return fail("permission \"" + std::string(reference) + "\" is not defined");
    // The pair points into `sets`, so it is valid only while those sets live unchanged; create
    // uses the pairs before it returns.
    out.emplace_back(set->first, &permission->second);
    return {};
}

} // namespace

Result<Glob> Glob::compile(std::string_view text) {
    // Brackets, braces and backslashes are refused, so only "*" and "?" carry meaning; an empty
    // glob is refused as well.
    if (text.empty() || text.find_first_of("[]{}\\") != std::string_view::npos)
        return fail("unsupported window glob \"" + std::string(text) + "\"");
    Glob glob;
    glob.m_text = std::string(text);
    return glob;
}

bool Glob::matches(std::string_view label) const {
    return wildcard_match(m_text, label, true);
}

std::optional<UrlParts> UrlParts::parse(std::string_view url) {
    return split_url(url, false);
}

Result<UrlPattern> UrlPattern::compile(std::string_view text) {
    auto parts = split_url(text, true);
    // Characters that carry meaning in richer pattern syntaxes are refused rather than taken literally.
    if (!parts || parts->path.find_first_of(":(){}+") != std::string::npos)
        return fail("invalid URL pattern \"" + std::string(text) + "\"");
    if (parts->path == "/")
        parts->path = "*";
    if (parts->query.empty())
        parts->query = "*";
    if (parts->fragment.empty())
        parts->fragment = "*";
    UrlPattern pattern;
    pattern.m_text = std::string(text);
    pattern.m_parts = std::move(*parts);
    return pattern;
}

bool UrlPattern::matches(UrlParts const& url) const {
    // Every part must match. Page ports are normalised, so a pattern's "*" port matches any port
    // or none, while an empty pattern port matches only a page with no (or a default) port.
    return wildcard_match(m_parts.scheme, url.scheme, false) &&
           wildcard_match(m_parts.host, url.host, false) && wildcard_match(m_parts.port, url.port, false) &&
           wildcard_match(m_parts.path, url.path, false) && wildcard_match(m_parts.query, url.query, false) &&
           wildcard_match(m_parts.fragment, url.fragment, false);
}

std::span<Capability const> app_capabilities() {
    return CAPABILITIES;
}

namespace {

bool is_local(std::optional<UrlParts> const& url) {
    // Local means one of the program's own schemes, the local page host and no port at all.
    return url && (url->scheme == APP_SCHEME || url->scheme == LAUNCHER_SCHEME) &&
           url->host == LOCAL_PAGE_HOST && url->port.empty();
}

// The app's scheme serves games and the site's hosted copies on the Hub's own origin: only what its routing
// serves as the Hub's is the Hub's page.
bool is_games_document(UrlParts const& url, HubFiles const& hub_files) {
    // On the app's scheme a page counts as a games document unless is_hub_document accepts its
    // routed path; hub_files is only consulted through the callback, and an empty hub_files counts
    // as having no such file.
    if (url.scheme != APP_SCHEME)
        return false;
    std::string const path = routing_path(url.path);
    return !is_hub_document(path, [&] { return hub_files && hub_files(path); });
}

} // namespace

bool is_local_page(std::string_view url) {
    return is_local(UrlParts::parse(url));
}

bool is_hub_page(std::string_view page_url, HubFiles const& hub_files) {
    auto const url = UrlParts::parse(page_url);
    // A Hub page is local, on the app's scheme rather than the launcher's, and not a games
    // document.
    return is_local(url) && url->scheme == APP_SCHEME && !is_games_document(*url, hub_files);
}

Result<AccessTable> AccessTable::create(std::span<Capability const> capabilities,
                                        PermissionSets const& sets) {
    AccessTable table;
    // check uses this to skip the table for commands without the "plugin:" prefix when the program
    // has no permission set of its own.
    table.m_has_own_permission_set = sets.contains(APP_PERMISSION_SET);
    for (Capability const& capability : capabilities) {
        auto const failed = UserError("The grants of " + std::string(capability.identifier) + " are invalid");
        // One entry for the program's own pages, then one for each remote address, in the order listed.
        std::vector<GrantEntry> entries;
        auto window = Glob::compile(capability.window);
        if (!window)
            return unexpected(failed.because(window.error()));
        // The local entry has no remote pattern, which check reads as matching the program's own
        // pages only.
        entries.push_back({.window_globs = {*window}});
        for (std::string_view const url : capability.remote_urls) {
            auto pattern = UrlPattern::compile(url);
            if (!pattern)
                return unexpected(failed.because(pattern.error()));
            entries.push_back({.window_globs = {*window}, .remote = std::move(*pattern)});
        }

        std::vector<std::pair<std::string_view, Permission const*>> permissions;
        for (std::string_view const reference : capability.permissions) {
            // References are resolved with the program's own set as the plain set, so an
            // unprefixed name like "allow-app-info" refers to that set.
            auto resolved = resolve_reference(sets, reference, APP_PERMISSION_SET, 0, permissions);
            if (!resolved)
                return unexpected(failed.because(resolved.error()));
        }
        // A command reached through two permissions of one capability is still granted once.
        std::set<std::string> allowed_here, denied_here;
        for (auto const& [set_key, permission] : permissions) {
            for (auto const& command : permission->allowed_commands)
                if (auto key = command_key(set_key, command); allowed_here.insert(key).second) {
                    auto& list = table.m_allowed[key];
                    list.insert(list.end(), entries.begin(), entries.end());
                }
            for (auto const& command : permission->denied_commands)
                if (auto key = command_key(set_key, command); denied_here.insert(key).second) {
                    auto& list = table.m_denied[key];
                    list.insert(list.end(), entries.begin(), entries.end());
                }
        }
    }
    return table;
}

std::optional<std::string> AccessTable::check(std::string_view command_key, std::string_view window_label,
                                              std::string_view webview_label, std::string_view page_url,
                                              HubFiles const& hub_files) const {
    auto const url = UrlParts::parse(page_url);
    // An unparsable address is not local and matches no remote entry, so it can only get through
    // the early return for non-plugin commands below.
    bool const local = is_local(url);
    // Games documents are refused before any grant is consulted, whatever the table allows.
    if (local && is_games_document(*url, hub_files))
        return refusal(command_key);
    // Without the program's own set, only plugin commands are checked; every other command passes.
    if (!m_has_own_permission_set && !command_key.starts_with("plugin:"))
        return std::nullopt;
    auto const origin_matches = [&](GrantEntry const& entry) {
        // Entries without a remote pattern match only local pages, and remote entries never match
        // local ones.
        if (!entry.remote)
            return local;
        return url && !local && entry.remote->matches(*url);
    };
    auto const window_matches = [&](GrantEntry const& entry) {
        // Either a window glob on the window label or a webview glob on the webview label is
        // enough.
        for (auto const& glob : entry.window_globs)
            if (glob.matches(window_label))
                return true;
        for (auto const& glob : entry.webview_globs)
            if (glob.matches(webview_label))
                return true;
        return false;
    };
    // A deny is matched on origin alone, not on window, and is checked before any allow, so it
    // wins for every window of that origin.
    if (auto const denied = m_denied.find(command_key); denied != m_denied.end())
        for (auto const& entry : denied->second)
            if (origin_matches(entry))
                return refusal(command_key);
    // An allow needs both its origin and its window to match.
    if (auto const allowed = m_allowed.find(command_key); allowed != m_allowed.end())
        for (auto const& entry : allowed->second)
            if (origin_matches(entry) && window_matches(entry))
                return std::nullopt;
    // A command with no matching entry, including one the table never heard of, is refused.
    return refusal(command_key);
}

} // namespace quorvel::config
