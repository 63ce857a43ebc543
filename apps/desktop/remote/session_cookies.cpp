#include "apps/desktop/remote/session_cookies.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/credentials.hpp"

namespace quorvel::remote {

namespace {

bool is_space_or_tab(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim_spaces_and_tabs(std::string_view text) {
    while (!text.empty() && is_space_or_tab(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space_or_tab(text.back()))
        text.remove_suffix(1);
    return text;
}

// Header text the site sends is printable ASCII; anything else (control bytes, UTF-8, Latin-1) is not a
// cookie we would know how to send back, so the whole value is dropped.
bool is_printable_header_text(std::string_view text) {
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\t') || c > 0x7E)
            return false;
    return true;
}

bool is_max_age_zero(std::string_view attribute) {
    attribute = trim_spaces_and_tabs(attribute);
    return attribute.size() == 9 && to_lower_ascii(attribute) == "max-age=0";
}

// Applies one Set-Cookie value to the map. Returns whether the map changed.
bool apply_set_cookie(CookieMap& cookies, std::string_view header) {
    if (!is_printable_header_text(header))
        return false;
    std::size_t semicolon = header.find(';');
    std::string_view pair = header.substr(0, semicolon);
    std::string_view attributes =
        semicolon == std::string_view::npos ? std::string_view() : header.substr(semicolon);

    std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos)
        return false;
    std::string name(trim_spaces_and_tabs(pair.substr(0, equals)));
    std::string value(trim_spaces_and_tabs(pair.substr(equals + 1)));

    bool remove = value.empty();
    while (!remove && !attributes.empty()) {
        attributes.remove_prefix(1); // the ";"
        std::size_t next = attributes.find(';');
        remove = is_max_age_zero(attributes.substr(0, next));
        attributes = next == std::string_view::npos ? std::string_view() : attributes.substr(next);
    }
    if (remove)
        return cookies.erase(name) > 0;

    auto [it, inserted] = cookies.try_emplace(std::move(name), value);
    if (inserted)
        return true;
    if (it->second == value)
        return false;
    it->second = std::move(value);
    return true;
}

bool is_valid_cookie_header(std::string_view text) {
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return false;
    return true;
}

} // namespace

CredentialEntry session_credential(std::string identifier) {
    return {std::move(identifier), "session"};
}

std::string session_secret_text(CookieMap const& cookies) {
    Json object = Json::object();
    for (auto const& [name, value] : cookies)
        object[name] = value;
    return dump_json(object);
}

std::optional<CookieMap> parse_session_secret(std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    CookieMap cookies;
    for (auto const& [name, value] : parsed->items()) {
        if (!value.is_string())
            return std::nullopt;
        cookies[name] = value.get<std::string>();
    }
    return cookies;
}

std::vector<std::string> format_cookie_pairs(CookieMap const& cookies) {
    std::vector<std::string> pairs;
    pairs.reserve(cookies.size());
    for (auto const& [name, value] : cookies)
        pairs.push_back(name + "=" + value);
    return pairs;
}

std::shared_ptr<SessionCookies> SessionCookies::load(Options options) {
    QV_CHECK(options.credentials != nullptr);
    CookieMap cookies;
    bool persistent = true;
    auto saved = options.credentials->read(options.entry.service, options.entry.user);
    if (!saved) {
        // No keyring: this run keeps its cookies in memory only, and nothing is written later either.
        persistent = false;
    } else if (saved->has_value()) {
        cookies = parse_session_secret(**saved).value_or(CookieMap());
    }
    return std::shared_ptr<SessionCookies>(
        new SessionCookies(std::move(options), std::move(cookies), persistent));
}

SessionCookies::SessionCookies(Options options, CookieMap cookies, bool persistent)
    : m_site(origin_of(options.site_url)), m_downloads(origin_of(options.downloads_url)),
      m_credentials(std::move(options.credentials)), m_entry(std::move(options.entry)),
      m_persistent(persistent), m_cookies(std::move(cookies)) {}

bool SessionCookies::may_carry_cookies(std::string const& url) const {
    auto origin = origin_of(url);
    if (!origin || (origin != m_site && origin != m_downloads))
        return false;
    return origin->scheme == "https" || is_loopback_host(origin->host);
}

void SessionCookies::save(CookieMap const& cookies) {
    // A failed write leaves the cookies in memory as they are; the next change tries again.
    if (cookies.empty())
        (void)m_credentials->remove(m_entry.service, m_entry.user);
    else
        (void)m_credentials->write(m_entry.service, m_entry.user, session_secret_text(cookies));
}

void SessionCookies::store_set_cookies(std::string const& url,
                                       std::vector<std::string> const& set_cookie_values) {
    if (set_cookie_values.empty() || !may_carry_cookies(url))
        return;
    m_cookies.with_lock([&](CookieMap& cookies) {
        bool changed = false;
        for (auto const& value : set_cookie_values)
            changed = apply_set_cookie(cookies, value) || changed;
        // Written under the lock on purpose: two answers must never write the entry at the same time, and the
        // entry must end up holding the last map. The credential store takes no Guarded lock of its own.
        if (changed && m_persistent)
            save(cookies);
    });
}

std::optional<std::string> SessionCookies::store_cookie_header(std::string const& url) {
    if (!may_carry_cookies(url))
        return std::nullopt;
    return m_cookies.with_lock([](CookieMap const& cookies) -> std::optional<std::string> {
        if (cookies.empty())
            return std::nullopt;
        std::string header;
        for (auto const& pair : format_cookie_pairs(cookies)) {
            if (!header.empty())
                header += "; ";
            header += pair;
        }
        if (!is_valid_cookie_header(header))
            return std::nullopt;
        return header;
    });
}

} // namespace quorvel::remote
