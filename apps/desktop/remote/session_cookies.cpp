#include "apps/desktop/remote/session_cookies.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/credentials.hpp"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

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

// The one writer of the credential entry. Changes queue the whole map; the writer's thread writes the latest
// map it was given, so a slow keyring (a stalled bus, an unlock prompt) delays only the saving, and a map
// replaced before its turn is never written. Its lock is a plain mutex, held only to hand maps over.
struct SessionCookies::Writer {
    std::shared_ptr<platform::Credentials> credentials;
    CredentialEntry entry;

    std::mutex mutex;
    std::condition_variable changed;
    std::optional<CookieMap> pending;
    std::uint64_t queued = 0;  // maps handed in so far
    std::uint64_t written = 0; // the number of the last map handed in when the last write began
    bool saved = true;         // whether the last write reached the credential store
    bool started = false;
    bool closing = false;

    static void queue(std::shared_ptr<Writer> const& writer, CookieMap map) {
        std::lock_guard lock(writer->mutex);
        writer->pending = std::move(map);
        ++writer->queued;
        if (!writer->started) {
            // The thread holds the writer, so that a map queued just before the cookies go is still saved.
            std::thread([writer] { writer->serve(); }).detach();
            writer->started = true;
        }
        writer->changed.notify_all();
    }

    void serve() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return pending.has_value() || closing; });
            if (!pending)
                return;
            auto map = std::move(*pending);
            pending.reset();
            auto const number = queued;
            lock.unlock();
            bool const ok = save(map);
            lock.lock();
            written = number;
            saved = ok;
            changed.notify_all();
        }
    }

    // A failed write leaves the cookies in memory as they are; the next change saves the whole map again.
    bool save(CookieMap const& map) {
        try {
            if (map.empty())
                return credentials->remove(entry.service, entry.user).has_value();
            return credentials->write(entry.service, entry.user, session_secret_text(map)).has_value();
        } catch (std::exception const& e) {
            std::fprintf(stderr, "Saving the session stopped unexpectedly: %s\n", e.what());
            return false;
        }
    }

    bool flush(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        auto const target = queued;
        return changed.wait_for(lock, limit, [&] { return written >= target; }) && saved;
    }

    void close() {
        std::lock_guard lock(mutex);
        closing = true;
        changed.notify_all();
    }
};

std::shared_ptr<SessionCookies> SessionCookies::load(Options options) {
    QV_CHECK(options.credentials != nullptr);
    CookieMap cookies;
    // A read that fails (no such entry, a keyring that is locked, busy or absent) starts signed out, and the
    // entry is kept: the first change is saved whenever the keyring answers again.
    auto saved = options.credentials->read(options.entry.service, options.entry.user);
    if (saved && saved->has_value())
        cookies = parse_session_secret(**saved).value_or(CookieMap());
    return std::shared_ptr<SessionCookies>(new SessionCookies(std::move(options), std::move(cookies)));
}

SessionCookies::SessionCookies(Options options, CookieMap cookies)
    : m_site(origin_of(options.site_url)), m_downloads(origin_of(options.downloads_url)),
      m_writer(std::make_shared<Writer>()), m_cookies(std::move(cookies)) {
    m_writer->credentials = std::move(options.credentials);
    m_writer->entry = std::move(options.entry);
}

SessionCookies::~SessionCookies() {
    m_writer->close();
}

bool SessionCookies::may_carry_cookies(std::string const& url) const {
    auto origin = origin_of(url);
    if (!origin || (origin != m_site && origin != m_downloads))
        return false;
    return origin->scheme == "https" || is_loopback_host(origin->host);
}

void SessionCookies::store_set_cookies(std::string const& url,
                                       std::vector<std::string> const& set_cookie_values) {
    if (set_cookie_values.empty() || !may_carry_cookies(url))
        return;
    m_cookies.with_lock([&](CookieMap& cookies) {
        bool changed = false;
        for (auto const& value : set_cookie_values)
            changed = apply_set_cookie(cookies, value) || changed;
        // Queued under the lock, so that the writer receives the maps in the order they were made and the
        // entry ends up holding the last one. Queuing copies the map and waits for nothing.
        if (changed)
            Writer::queue(m_writer, cookies);
    });
}

bool SessionCookies::flush(std::chrono::milliseconds limit) {
    return m_writer->flush(limit);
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
