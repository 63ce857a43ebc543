#pragma once

// The signed-in user's session cookies: the HTTP client's cookie store.
//
// A map of cookie names to values, nothing more: domain, path, expiry and the other attributes are not kept,
// and the same cookies go with every request that may carry them. Every change is saved to one entry of the
// credential store (the keyring), so that the session survives a restart. A keyring that can't be read at
// start keeps the entry all the same: a sign-in made during that run is saved once the keyring answers, and
// with no keyring at all each save fails quietly and the cookies live in memory for the run.
//
// Cookies travel only between the application and two origins given at construction, the site's and the
// download server's (scheme, host and port compared exactly), and never over plain http except to a loopback
// host: other requests get no Cookie header and other answers' Set-Cookie values are dropped. Cookie values
// are never logged.
//
// A keyring that is slow at start-up (a stalled bus, an unlock prompt) holds the start at most `read_limit`:
// the run then starts signed out, and the saved session is taken in when the keyring answers. What the site
// changed in the meantime wins, cookie by cookie, over what was saved, and nothing is written to the entry
// before its saved text is known, so a slow keyring never makes the entry lose what it held.
//
// One instance for the process, shared by the HTTP client; usable from any thread. The map changes on the
// thread that hands in the answer (the client's I/O thread) and nothing there waits for the keyring: each
// change queues the whole map for one writer thread, which writes the latest map it was given. Two writes
// never overlap, the entry ends up holding the last map, and `flush` waits until it does (the application
// calls it when it ends).

#include "apps/desktop/remote/origin.hpp"
#include "apps/desktop/remote/remote.hpp"
#include "base/guarded.hpp"
#include "net/cookie_store.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform {
class Credentials;
}

namespace quorvel::remote {

using CookieMap = std::map<std::string, std::string>; // ordered by the bytes of the name

// Where the cookies are saved: the credential entry's service and user.
struct CredentialEntry {
    std::string service;
    std::string user;
};

// The entry the application uses: the application identifier and "session".
CredentialEntry session_credential(std::string identifier);

// The entry's secret text: a compact JSON object of the names, in map order, with their values as strings.
std::string session_secret_text(CookieMap const& cookies);

// Reads a secret text back: one JSON object whose members are all strings, optionally followed by white
// space. Nothing for any other text.
std::optional<CookieMap> parse_session_secret(std::string_view text);

// "name=value" for each entry, in map order.
std::vector<std::string> format_cookie_pairs(CookieMap const& cookies);

class SessionCookies final : public net::CookieStore {
  public:
    struct Options {
        std::string site_url;      // the site's base URL
        std::string downloads_url; // the download server's base URL; may be empty
        std::shared_ptr<platform::Credentials> credentials;
        CredentialEntry entry; // usually session_credential(identifier)
        std::chrono::milliseconds read_limit = SESSION_READ_LIMIT; // the wait for the saved session
    };

    // Loads the saved cookies from the credential store, waiting up to `read_limit` for the keyring (so not
    // on a running GTK main loop). A keyring that can't be read, a missing entry or an unreadable text start
    // with no cookies; the first change overwrites the entry. A read that comes later is taken in then.
    // Throws std::system_error when the keyring's thread can't be started.
    static std::shared_ptr<SessionCookies> load(Options options);
    ~SessionCookies() override; // lets the writer finish the queued map on its own; waits for nothing

    void store_set_cookies(std::string const& url,
                           std::vector<std::string> const& set_cookie_values) override;
    std::optional<std::string> store_cookie_header(std::string const& url) override;

    // Waits until the credential store holds the last map handed to the writer, at most `limit`. Whether it
    // does. Any thread but the client's I/O thread.
    bool flush(std::chrono::milliseconds limit);

    CookieMap snapshot_for_testing() const {
        return m_jar.with_lock([](Jar const& jar) { return jar.cookies; });
    }

  private:
    struct Writer; // the one reader and writer of the credential entry
    using SavedText = Result<std::optional<std::string>>;

    struct Jar {
        CookieMap cookies;
        bool awaiting_saved = false; // the keyring's saved session hasn't come yet
        // What the site set (a value) or removed (nothing) while it was on its way, by name.
        std::map<std::string, std::optional<std::string>> changed_meanwhile;
    };

    SessionCookies(Options const& options, std::shared_ptr<Writer> writer, CookieMap cookies, bool awaiting);
    bool may_carry_cookies(std::string const& url) const;
    void take_in_saved(SavedText const& saved); // a saved session that came after the start

    std::optional<Origin> m_site;
    std::optional<Origin> m_downloads;
    std::shared_ptr<Writer> m_writer;
    Guarded<Jar> m_jar;
};

} // namespace quorvel::remote
