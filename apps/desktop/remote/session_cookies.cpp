#include "apps/desktop/remote/session_cookies.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/credentials.hpp"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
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

// What one Set-Cookie value asks for: the cookie's name and its new value, or nothing to remove it.
struct CookieChange {
    std::string name;
    std::optional<std::string> value;
};

// Reads one Set-Cookie value; nothing when the value is dropped.
std::optional<CookieChange> read_set_cookie(std::string_view header) {
    if (!is_printable_header_text(header))
        return std::nullopt;
    std::size_t semicolon = header.find(';');
    std::string_view pair = header.substr(0, semicolon);
    std::string_view attributes =
        semicolon == std::string_view::npos ? std::string_view() : header.substr(semicolon);

    std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos)
        return std::nullopt;
    CookieChange change{std::string(trim_spaces_and_tabs(pair.substr(0, equals))), std::nullopt};
    std::string value(trim_spaces_and_tabs(pair.substr(equals + 1)));

    bool remove = value.empty();
    while (!remove && !attributes.empty()) {
        attributes.remove_prefix(1); // the ";"
        std::size_t next = attributes.find(';');
        remove = is_max_age_zero(attributes.substr(0, next));
        attributes = next == std::string_view::npos ? std::string_view() : attributes.substr(next);
    }
    if (!remove)
        change.value = std::move(value);
    return change;
}

// Applies one change to the map. Returns whether the map changed.
bool apply_change(CookieMap& cookies, std::string const& name, std::optional<std::string> const& value) {
    if (!value)
        return cookies.erase(name) > 0;
    auto [it, inserted] = cookies.try_emplace(name, *value);
    if (inserted)
        return true;
    if (it->second == *value)
        return false;
    it->second = *value;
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

// The one reader and writer of the credential entry. Its thread first reads the saved session, then writes.
// Changes queue the whole map; the thread writes the latest map it was given, so a slow keyring (a stalled
// bus, an unlock prompt) delays only the saving, and a map replaced before its turn is never written. Its
// lock is a plain mutex, held only to hand texts and maps over.
struct SessionCookies::Writer {
    using LateRead = std::function<void(SavedText const&)>;

    std::shared_ptr<platform::Credentials> credentials;
    CredentialEntry entry;

    std::mutex mutex;
    std::condition_variable changed;
    std::optional<SavedText> read; // the saved session, once the keyring answered
    LateRead late_read;            // who takes it in when it comes after the start
    bool read_settled = false;     // it came and was taken in
    std::optional<CookieMap> pending;
    std::uint64_t queued = 0;  // maps handed in so far
    std::uint64_t written = 0; // the number of the last map handed in when the last write began
    bool saved = true;         // whether the last write reached the credential store
    bool closing = false;

    // Starts the thread, which holds the writer, so that a map queued just before the cookies go is still
    // saved.
    static void start(std::shared_ptr<Writer> const& writer) {
        std::thread([writer] {
            writer->read_saved();
            writer->serve();
        }).detach();
    }

    static void queue(std::shared_ptr<Writer> const& writer, CookieMap map) {
        std::lock_guard lock(writer->mutex);
        writer->pending = std::move(map);
        ++writer->queued;
        writer->changed.notify_all();
    }

    void read_saved() {
        SavedText text = fail("the keyring couldn't be read");
        try {
            text = credentials->read(entry.service, entry.user);
        } catch (std::exception const& e) {
            std::fprintf(stderr, "Reading the session stopped unexpectedly: %s\n", e.what());
        }
        LateRead late;
        {
            std::lock_guard lock(mutex);
            read = text;
            late = std::move(late_read);
            changed.notify_all();
        }
        if (late)
            late(text);
        std::lock_guard lock(mutex);
        read_settled = true;
        changed.notify_all();
    }

    // The saved session when the keyring answers within `limit`.
    std::optional<SavedText> wait_read(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, limit, [this] { return read.has_value(); }))
            return std::nullopt;
        return read;
    }

    // Has `late` take the saved session in when it comes; gives it instead when it came already.
    std::optional<SavedText> when_read(LateRead late) {
        std::lock_guard lock(mutex);
        if (read)
            return read;
        late_read = std::move(late);
        return std::nullopt;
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

    // `after_read`: first wait until the saved session came and was taken in (changes wait for it).
    bool flush(std::chrono::milliseconds limit, bool after_read) {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(mutex);
        if (after_read && !changed.wait_until(lock, deadline, [this] { return read_settled; }))
            return false;
        auto const target = queued;
        return changed.wait_until(lock, deadline, [&] { return written >= target; }) && saved;
    }

    void close() {
        std::lock_guard lock(mutex);
        closing = true;
        changed.notify_all();
    }
};

std::shared_ptr<SessionCookies> SessionCookies::load(Options options) {
    QV_CHECK(options.credentials != nullptr);
    auto writer = std::make_shared<Writer>();
    writer->credentials = options.credentials;
    writer->entry = options.entry;
    Writer::start(writer);
    // A read that fails (no such entry, a keyring that is locked, busy or absent) starts signed out, and the
    // entry is kept: the first change is saved whenever the keyring answers again.
    auto const saved = writer->wait_read(options.read_limit);
    CookieMap cookies;
    if (saved && *saved && (*saved)->has_value())
        cookies = parse_session_secret(***saved).value_or(CookieMap());
    std::shared_ptr<SessionCookies> session(new SessionCookies(options, writer, std::move(cookies), !saved));
    if (!saved) {
        std::weak_ptr<SessionCookies> const weak = session;
        if (auto const came = writer->when_read([weak](SavedText const& text) {
                if (auto const alive = weak.lock())
                    alive->take_in_saved(text);
            }))
            session->take_in_saved(*came);
    }
    return session;
}

SessionCookies::SessionCookies(Options const& options, std::shared_ptr<Writer> writer, CookieMap cookies,
                               bool awaiting)
    : m_site(origin_of(options.site_url)), m_downloads(origin_of(options.downloads_url)),
      m_writer(std::move(writer)), m_jar(Jar{std::move(cookies), awaiting, {}}) {}

SessionCookies::~SessionCookies() {
    m_writer->close();
}

void SessionCookies::take_in_saved(SavedText const& saved) {
    m_jar.with_lock([&](Jar& jar) {
        if (!jar.awaiting_saved)
            return;
        jar.awaiting_saved = false;
        // A keyring that refused the read says nothing about the entry, as at the start: the changes made
        // meanwhile are saved. Otherwise they are laid over what it held.
        CookieMap merged;
        if (saved && saved->has_value())
            merged = parse_session_secret(**saved).value_or(CookieMap());
        CookieMap const before = merged;
        for (auto const& [name, value] : jar.changed_meanwhile)
            apply_change(merged, name, value);
        bool const write = saved ? merged != before : !jar.changed_meanwhile.empty();
        jar.changed_meanwhile.clear();
        jar.cookies = std::move(merged);
        if (write)
            Writer::queue(m_writer, jar.cookies);
    });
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
    m_jar.with_lock([&](Jar& jar) {
        bool changed = false;
        for (auto const& value : set_cookie_values) {
            auto change = read_set_cookie(value);
            if (!change)
                continue;
            changed = apply_change(jar.cookies, change->name, change->value) || changed;
            if (jar.awaiting_saved)
                jar.changed_meanwhile.insert_or_assign(std::move(change->name), std::move(change->value));
        }
        // Queued under the lock, so that the writer receives the maps in the order they were made and the
        // entry ends up holding the last one. Queuing copies the map and waits for nothing. While the saved
        // session is on its way nothing is queued: the map is saved once it is laid over the saved one.
        if (changed && !jar.awaiting_saved)
            Writer::queue(m_writer, jar.cookies);
    });
}

bool SessionCookies::flush(std::chrono::milliseconds limit) {
    bool const unsaved_changes =
        m_jar.with_lock([](Jar const& jar) { return jar.awaiting_saved && !jar.changed_meanwhile.empty(); });
    return m_writer->flush(limit, unsaved_changes);
}

std::optional<std::string> SessionCookies::store_cookie_header(std::string const& url) {
    if (!may_carry_cookies(url))
        return std::nullopt;
    return m_jar.with_lock([](Jar const& jar) -> std::optional<std::string> {
        auto const& cookies = jar.cookies;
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
