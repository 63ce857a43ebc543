/*
 * Classifies URLs by parsed scheme and host to decide which loads stay inside the application's
 * windows and where outgoing links go. A URL is internal when it uses one of four schemes, or when
 * it is the http form of quorvel.localhost; the port is never compared, so any port counts.
 */
#include "apps/desktop/app/link_policy.hpp"

#include "base/url.hpp"

namespace quorvel::app {

namespace {

bool is_windows_origin_form(Url const& u) { return u.scheme == "http" && u.host == "quorvel.localhost"; }

bool is_internal(Url const& u) {
    return u.scheme == "blob" || u.scheme == "data" || u.scheme == "about" || u.scheme == "quorvel" ||
           is_windows_origin_form(u);
}

} // namespace

bool is_internal_url(std::string_view url) {
    auto const u = Url::parse(url);
    return u && is_internal(*u);
}

bool is_settings_url(std::string_view url) {
    auto const u = Url::parse(url);
    if (!u || !is_internal(*u))
        return false;
    if (u->scheme == "about")
        return true;
    return u->path.starts_with("/app-settings/");
}

std::optional<std::string> browser_target(std::string_view site_base_url, std::string_view url) {
    auto const link = Url::parse(url);
    if (!link)
        return std::nullopt;
    Url target = *link;
    if (is_internal(*link)) {
        // Of the internal forms only our own pages map onto the site; blob, data and about open
        // nothing.
        if (link->scheme != "http" && link->scheme != "quorvel")
            return std::nullopt;
        auto base = Url::parse(site_base_url);
        if (!base)
            return std::nullopt;
        target = *base;
        target.path = link->path.empty() ? "/" : link->path;
        target.query = link->query;
        target.fragment = link->fragment;
        return (target.scheme == "http" || target.scheme == "https") ? std::optional(target.to_string())
                                                                      : std::nullopt;
    }
    if (target.scheme != "http" && target.scheme != "https")
        return std::nullopt;
    return std::string(url);
}

std::optional<std::string> own_scheme_form(std::string_view url) {
    auto const u = Url::parse(url);
    if (!u || !is_windows_origin_form(*u))
        return std::nullopt;
    Url ours = *u;
    ours.scheme = "quorvel";
    ours.host = "localhost";
    ours.port.reset();
    return ours.to_string();
}

} // namespace quorvel::app
