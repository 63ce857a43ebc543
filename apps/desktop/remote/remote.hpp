#pragma once

// `Remote`: the one way the application reaches the site. The site's base URL, the HTTP client every part
// shares (site proxy, sign-in, downloads, release notes, played files, update and component queries), and the
// client's session cookies. Built once at start-up and read-only afterwards; any thread.

#include <chrono>
#include <memory>
#include <string>

namespace quorvel::net {
class HttpClient;
}
namespace quorvel::platform {
class Credentials;
}

namespace quorvel::remote {

class SessionCookies;

// How long start-up waits for the keyring's saved session before the first window opens signed out (the
// session is taken in when it comes).
inline constexpr std::chrono::milliseconds SESSION_READ_LIMIT{3000};

// "Quorvel-Desktop/" and the application's version, fixed when the application is built.
std::string const& user_agent();

struct Remote {
    std::string url; // no trailing "/"; callers append paths that begin with "/"
    std::shared_ptr<net::HttpClient> client;
    std::shared_ptr<SessionCookies> cookies; // the client's cookie store; callers never need it
};

// Loads the session cookies (waiting up to `read_limit` for the keyring, so not on a running GTK main loop)
// and builds the client: no redirects followed, the user agent, no time-outs on a transfer, the system's CA
// store, and a share of the connections for each kind of traffic (traffic.hpp), whose queue waits are
// bounded.
// - `base_url`: the site's base URL, its trailing "/" characters already removed;
// - `identifier`: the application identifier, the service of the credential entry (user "session");
// - `downloads_url`: the download server's base URL, the only other origin the cookies go to (may be empty);
// - `credentials`: where the cookies are saved; null means the desktop's keyring (Secret Service).
// Ends the process with exit code 101 and the line "the HTTP client builds" when the client cannot be built.
std::shared_ptr<Remote> build_http_client(std::string base_url, std::string const& identifier,
                                          std::string const& downloads_url,
                                          std::shared_ptr<platform::Credentials> credentials = nullptr,
                                          std::chrono::milliseconds read_limit = SESSION_READ_LIMIT);

} // namespace quorvel::remote
