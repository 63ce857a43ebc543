/*
 * Builds the shared `Remote` at start-up: the fixed user agent, the session cookie store loaded
 * from the credential store, and the HTTP client that sends those cookies and divides its
 * connections by kind of traffic. Any failure to build them ends the process at once.
 */
#include "apps/desktop/remote/remote.hpp"

#include "apps/desktop/remote/traffic.hpp"

#include "apps/desktop/remote/session_cookies.hpp"
#include "net/http_client.hpp"
#include "platform/credentials.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace quorvel::remote {

// A function-local static, built once on the first call (its initialisation is thread-safe by the
// language's rules) from the `QV_APP_VERSION` given at build time.
std::string const& user_agent() {
    static std::string const agent = std::string("Quorvel-Desktop/") + QV_APP_VERSION;
    return agent;
}

std::shared_ptr<Remote> build_http_client(std::string base_url, std::string const& identifier,
                                          std::string const& downloads_url,
                                          std::shared_ptr<platform::Credentials> credentials,
                                          std::chrono::milliseconds read_limit) {
    SessionCookies::Options cookie_options;
    cookie_options.site_url = base_url;
    cookie_options.downloads_url = downloads_url;
    // Null credentials mean the desktop's Secret Service keyring.
    cookie_options.credentials =
        credentials ? std::move(credentials) : std::make_shared<platform::SecretServiceCredentials>();
    cookie_options.entry = session_credential(identifier);
    cookie_options.read_limit = read_limit;

    // Start-up can't go on without the client and its cookie store: their failure (a thread that can't be
    // made included, the keyring's reader or the client's I/O thread) ends the process with code 101 before
    // anything else runs.
    std::shared_ptr<SessionCookies> cookies;
    // `Result` needs a value from the start; this failure is always replaced, by `create`'s result
    // or by the caught exception's message.
    Result<std::shared_ptr<net::HttpClient>> client = fail("The HTTP client couldn't start");
    try {
        cookies = SessionCookies::load(std::move(cookie_options));
        net::HttpClient::Options options;
        options.user_agent = user_agent();
        options.cookies = cookies;
        options.lane_connections = traffic_shares();
        client = net::HttpClient::create(std::move(options));
    } catch (std::exception const& e) {
        client = fail(e.what());
    }
    if (!client) {
        std::fprintf(stderr, "fatal: the HTTP client builds: %s\n", client.error().message().c_str());
        std::fflush(stderr);
        // `_Exit` ends the process without running atexit handlers or static destructors, which is
        // why stderr is flushed first.
        std::_Exit(101);
    }
    // Fields go in declaration order: URL, client, cookie store.
    return std::make_shared<Remote>(Remote{std::move(base_url), std::move(*client), std::move(cookies)});
}

} // namespace quorvel::remote
