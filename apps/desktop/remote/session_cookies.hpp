#pragma once

// The signed-in user's session cookies: the HTTP client's cookie store.
//
// A map of cookie names to values, nothing more: domain, path, expiry and the other attributes are not kept,
// and the same cookies go with every request that may carry them. Every change is saved at once to one entry
// of the credential store (the keyring), so that the session survives a restart; when no keyring answers at
// start, the cookies live in memory for the run and nothing says so.
//
// Cookies travel only between the application and two origins given at construction, the site's and the
// download server's (scheme, host and port compared exactly), and never over plain http except to a loopback
// host: other requests get no Cookie header and other answers' Set-Cookie values are dropped. Cookie values
// are never logged.
//
// One instance for the process, shared by the HTTP client; usable from any thread except the one running the
// GTK main loop (saving blocks on the keyring). The map's lock is held while the keyring is written, so that
// two answers never write the entry at the same time; that is the one place a lock is held during I/O.

#include "apps/desktop/remote/origin.hpp"
#include "base/guarded.hpp"
#include "net/cookie_store.hpp"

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
    };

    // Loads the saved cookies from the credential store, blocking for one keyring read. A keyring that can't
    // be reached leaves the cookies in memory only for the whole run; a missing or unreadable entry starts
    // with no cookies and is overwritten by the first change.
    static std::shared_ptr<SessionCookies> load(Options options);

    void store_set_cookies(std::string const& url,
                           std::vector<std::string> const& set_cookie_values) override;
    std::optional<std::string> store_cookie_header(std::string const& url) override;

    // Whether changes are saved to the credential store in this run.
    bool persistent() const { return m_persistent; }
    CookieMap snapshot_for_testing() const { return m_cookies.snapshot(); }

  private:
    SessionCookies(Options options, CookieMap cookies, bool persistent);
    bool may_carry_cookies(std::string const& url) const;
    void save(CookieMap const& cookies);

    std::optional<Origin> m_site;
    std::optional<Origin> m_downloads;
    std::shared_ptr<platform::Credentials> m_credentials;
    CredentialEntry m_entry;
    bool m_persistent;
    Guarded<CookieMap> m_cookies;
};

} // namespace quorvel::remote
