#pragma once

// `Remote`: the one way the application reaches the site. The site's base URL, the HTTP client every part
// shares (site proxy, sign-in, downloads, release notes, played files, update and component queries), and the
// client's session cookies. Built once at start-up and read-only afterwards; any thread.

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

// "Quorvel-Desktop/" and the application's version, fixed when the application is built.
std::string const& user_agent();

struct Remote {
    std::string url; // no trailing "/"; callers append paths that begin with "/"
    std::shared_ptr<net::HttpClient> client;
    std::shared_ptr<SessionCookies> cookies; // the client's cookie store; callers never need it
};

// Loads the session cookies (one blocking keyring read, so not on a running GTK main loop) and builds the
// client: no redirects followed, the user agent, no time-outs, the system's CA store.
// - `base_url`: the site's base URL, its trailing "/" characters already removed;
// - `identifier`: the application identifier, the service of the credential entry (user "session");
// - `downloads_url`: the download server's base URL, the only other origin the cookies go to (may be empty);
// - `credentials`: where the cookies are saved; null means the desktop's keyring (Secret Service).
// Ends the process with exit code 101 and the line "the HTTP client builds" when the client cannot be built.
std::shared_ptr<Remote> build_http_client(std::string base_url, std::string const& identifier,
                                          std::string const& downloads_url,
                                          std::shared_ptr<platform::Credentials> credentials = nullptr);

} // namespace quorvel::remote
