/*
 * Answers each "quorvel" request in a coroutine: handle_site_request spawns answer_request on the
 * run time, which awaits route and hands its single answer to the responder. route decodes the
 * path only to choose where the answer comes from, while anything forwarded to the site keeps the
 * path as it was received. Release notes are tried first, then config::page_route classifies the
 * path, probing the Hub's files through a callback that records either the file or why it could
 * not be read. Game files come from the installed games or the played store, and anything not
 * found on disk goes to the site through proxy_to_site.
 */
#include "apps/desktop/site/site_handler.hpp"

#include "apps/desktop/games/content_type.hpp"
#include "apps/desktop/games/games.hpp"
#include "apps/desktop/played/played.hpp"
#include "apps/desktop/site/proxy_async.hpp"
#include "apps/desktop/site/responses.hpp"
#include "apps/desktop/site/site_files.hpp"
#include "base/paths.hpp"
#include "config/page_routes.hpp"
#include "shell/app.hpp"

#include <vector>

namespace quorvel::site {

namespace {

using shell::SchemeResponse;

// Splits on every "/" and keeps empty parts: "abc/1.0" gives {"abc", "1.0"}, "abc/1.0/" gives
// {"abc", "1.0", ""} and "" gives {""}.
std::vector<std::string_view> split_all(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto const slash = text.find('/');
        parts.push_back(text.substr(0, slash));
        if (slash == std::string_view::npos)
            return parts;
        text.remove_prefix(slash + 1);
    }
}

// The Range value the page sent, when it may be used at all.
std::optional<std::string> range_value(shell::SchemeRequest const& request) {
    auto value = request.header("Range");
    // An unusable value is dropped rather than refused, so the file is then answered whole (200)
    // instead of in part.
    if (value && !is_usable_range_value(*value))
        return std::nullopt;
    return value;
}

// The view points into the caller's optional, so that optional must outlive the answer being built
// from it.
std::optional<std::string_view> as_view(std::optional<std::string> const& value) {
    if (!value)
        return std::nullopt;
    return std::string_view(*value);
}

// Names from the URL become folder names below: each must be one plain name, and the file a plain relative
// path, before any file is looked at.
bool is_plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && is_safe_relative_path(name);
}

std::string_view without_leading(std::string_view text, std::string_view prefix) {
    // The empty-prefix check keeps the loop from never ending. The prefix is stripped repeatedly:
    // "/g//g/abc/1.0/x.js" with "/g/" loses "/g/" twice and leaves "abc/1.0/x.js".
    while (!prefix.empty() && text.starts_with(prefix))
        text.remove_prefix(prefix.size());
    return text;
}

asio::awaitable<SchemeResponse> game_version_files(shell::App& app, shell::SchemeRequest request,
                                                   std::string const& received, std::string_view rest) {
    // The routing has seen three parts: id, version and the file (which keeps any further "/").
    auto const first_slash = rest.find('/');
    // For "abc/1.0/sub/dir/a.png" this gives id "abc", version "1.0" and file "sub/dir/a.png".
    auto const second_slash = rest.find('/', first_slash + 1);
    std::string const id(rest.substr(0, first_slash));
    std::string const version(rest.substr(first_slash + 1, second_slash - first_slash - 1));
    std::string const file(rest.substr(second_slash + 1));
    auto const range = range_value(request);

    auto const games = app.try_state<games::Games>();
    auto const played = app.try_state<played::Played>();
    // When any part is not plain, the request skips both disk lookups and is only forwarded, with
    // nothing kept in the played store.
    bool const local = is_plain_name(id) && is_plain_name(version) && is_safe_relative_path(file);
    if (local && games) {
        if (auto found = games::game_file_for_version(*games, id, version, file))
            co_return file_response(found->path, found->content_type, as_view(range));
    }
    if (local && played) {
        if (auto path = played::played_file_exists(*played, id, version, file))
            co_return file_response(*path, games::content_type_for(file), as_view(range));
    }

    // Built from the received, still-encoded path, so "/g/abc/1.0/a%20b.png" asks the site for
    // "/api/hosted-version/abc/1.0/a%20b.png".
    std::string const site_path = "/api/hosted-version/" + std::string(without_leading(received, "/g/"));
    std::optional<PlayedCopy> copy;
    // Only with a copy does the proxy get to keep the site's answer in the played store.
    if (local && played)
        copy = PlayedCopy{id, version, file};
    co_return co_await proxy_to_site(app, std::move(request), site_path, std::move(copy));
}

asio::awaitable<SchemeResponse> route(shell::App& app, shell::SchemeRequest request) {
    auto const target = split_request_url(request.url);
    std::string const& received = target.path;
    // Decisions use the decoded path; forwarding uses `received`.
    std::string const decoded = routing_path(received);
    std::string_view const d = decoded;

    constexpr std::string_view NOTES = "/api/hosted-notes/";
    if (d.starts_with(NOTES)) {
        auto const parts = split_all(d.substr(NOTES.size()));
        // Two parts ask for the default notes (empty name), and three parts ask for a named note.
        // Any other count, or notes the game does not have, falls through to the routing below.
        if (auto games = app.try_state<games::Games>(); games && (parts.size() == 2 || parts.size() == 3)) {
            std::string const name = parts.size() == 3 ? std::string(parts[2]) : std::string();
            if (auto notes = games::read_hosted_notes(*games, std::string(parts[0]), parts[1], name))
                co_return no_cache_response(200, "application/json", std::move(*notes));
        }
    }
    std::optional<SiteFile> hub_file;
    std::optional<UserError> hub_unreadable;
    auto const hub = hub_dir(app);
    // A read error counts as a Hub file so that route picks hub_file and reports the error there.
    // hub_file is set only when the file was found.
    auto const is_hub_file = [&] {
        auto found = find_site_file(hub, d);
        if (!found) {
            hub_unreadable = std::move(found).error();
            return true;
        }
        hub_file = std::move(*found);
        return hub_file.has_value();
    };
    switch (config::page_route(d, is_hub_file)) {
    case config::PageRoute::site:
        co_return co_await proxy_to_site(app, std::move(request), received, std::nullopt);
    case config::PageRoute::hub_file:
        // A Hub file that is there but can't be read says why, rather than going on down the rules (it would
        // reach the site, or end as the missing-Hub answer).
        if (hub_unreadable)
            co_return unreadable_hub_response(*hub_unreadable);
        co_return no_cache_response(200, hub_file->content_type, std::move(hub_file->bytes));
    case config::PageRoute::game_version:
        // Drops the leading "/g/"; for "/g//g/..." the id comes out empty, so the request is
        // forwarded.
        co_return co_await game_version_files(app, std::move(request), received, d.substr(3));
    case config::PageRoute::hub_index:
        co_return hub_index_response(hub);
    case config::PageRoute::not_found:
        co_return not_found_response();
    case config::PageRoute::game_file:
        break;
    }

    // A game's path, then the file's path below the game.
    std::string_view t = d;
    while (t.starts_with('/'))
        t.remove_prefix(1);
    auto const slash = t.find('/');
    std::string_view const game_path = t.substr(0, slash);
    std::string_view const rest = t.substr(slash + 1);
    if (auto games = app.try_state<games::Games>(); games && is_safe_relative_path(rest)) {
        if (auto found = games::game_file(*games, game_path, rest))
            co_return file_response(found->path, found->content_type, as_view(range_value(request)));
    }
    // Leading slashes are trimmed so that "//library/a%20b?x=1" goes out as
    // "/api/hosted/library/a%20b?x=1".
    std::string_view r = received;
    while (r.starts_with('/'))
        r.remove_prefix(1);
    co_return co_await proxy_to_site(app, std::move(request), "/api/hosted/" + std::string(r), std::nullopt);
}

asio::awaitable<void> answer_request(shell::App& app, shell::SchemeRequest request,
                                     shell::SchemeResponder responder) {
    // Should the task end by an exception, the responder's destructor still answers the page (500).
    responder.respond(co_await route(app, std::move(request)));
}

} // namespace

void handle_site_request(shell::App& app, shell::SchemeRequest request, shell::SchemeResponder responder) {
    // Returns at once; the request and responder are moved into the coroutine so they live as long
    // as the task does.
    runtime::spawn(app.runtime(), answer_request(app, std::move(request), std::move(responder)));
}

void site_protocol_handler(shell::App& app, shell::SchemeRequest request, shell::SchemeResponder responder) {
    handle_site_request(app, std::move(request), std::move(responder));
}

} // namespace quorvel::site
