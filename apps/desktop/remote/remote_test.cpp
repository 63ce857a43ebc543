/*
 * Tests `build_http_client` end to end with fake sites and fake credentials: which origins get the
 * session cookie, that redirects come back unfollowed, what is saved to the credential store, and
 * that a hanging keyring holds up no transfer.
 */
#include "apps/desktop/remote/remote.hpp"

#include "apps/desktop/remote/session_cookies.hpp"
#include "apps/desktop/remote/stalling_credentials.hpp"
#include "net/http_client.hpp"
#include "platform/fake_credentials.hpp"
#include "testing/fake_site.hpp"

#include <gtest/gtest.h>

namespace quorvel::remote {
namespace {

using quorvel::testing::FakeRequest;
using quorvel::testing::FakeResponse;
using quorvel::testing::FakeSite;

// A blocking fetch; a failure is recorded and an empty response returned, so the caller's later
// checks still run.
net::HttpResponse get(Remote const& remote, std::string const& url) {
    net::HttpRequest request;
    request.url = url;
    auto response = remote.client->fetch_blocking(request);
    EXPECT_TRUE(response) << url << ": " << (response ? "" : response.error().message);
    return response ? *response : net::HttpResponse{};
}

// The Cookie header of the first request for `path`; no request at all is a failure of its own.
std::optional<std::string> cookie_seen(FakeSite const& server, std::string const& path) {
    for (auto const& r : server.requests())
        if (r.path == path)
            return r.header("Cookie");
    ADD_FAILURE() << "no request for " << path;
    return std::nullopt;
}

// The shared client as start-up builds it: the session cookies go to the site and the download server and
// nowhere else, the user agent is set, and redirects come back as answers.
TEST(Remote, CarriesTheSessionToTheSiteAndTheDownloadServerOnly) {
    FakeSite site, downloads, elsewhere;
    site.add_static("/api/sign-in", "{}", {{"Set-Cookie", "sid=abc; Path=/; HttpOnly"}});
    site.add_static("/api/me", "{}");
    downloads.add_static("/p.zip", "zip");
    // This server tries to set cookies; the snapshot below shows that neither was taken.
    elsewhere.add_static("/x", "", {{"Set-Cookie", "sid=stolen"}, {"Set-Cookie", "evil=1"}});
    site.add_handler("/moved", [&](FakeRequest const&) {
        FakeResponse r;
        r.status = 302;
        r.headers = {{"Location", elsewhere.url() + "/x"}};
        return r;
    });

    auto credentials = std::make_shared<platform::FakeCredentials>();
    auto remote_ptr = build_http_client(site.url(), "es.brivok.quorvel", downloads.url(), credentials);
    Remote const& remote = *remote_ptr;
    EXPECT_EQ(remote.url, site.url());

    get(remote, site.url() + "/api/sign-in");
    get(remote, site.url() + "/api/me");
    get(remote, downloads.url() + "/p.zip");
    get(remote, elsewhere.url() + "/x");
    EXPECT_EQ(get(remote, site.url() + "/moved").status, 302);

    // The sign-in request carries no cookie: its own answer is what sets it.
    EXPECT_EQ(cookie_seen(site, "/api/sign-in"), std::nullopt);
    EXPECT_EQ(cookie_seen(site, "/api/me"), "sid=abc");
    EXPECT_EQ(cookie_seen(downloads, "/p.zip"), "sid=abc");
    EXPECT_EQ(cookie_seen(elsewhere, "/x"), std::nullopt);
    // The one request is the direct `get`; the 302 from "/moved" came back as an answer and was
    // not followed there.
    EXPECT_EQ(elsewhere.request_count(), 1u); // the redirect was not followed
    EXPECT_EQ(remote.cookies->snapshot_for_testing(), (CookieMap{{"sid", "abc"}}));
    // `flush` waits up to 10 seconds for the save, after which exactly one write holds the cookie
    // map as JSON.
    ASSERT_TRUE(remote.cookies->flush(std::chrono::seconds(10)));
    EXPECT_EQ(credentials->changes(),
              std::vector<std::string>{R"(write es.brivok.quorvel session {"sid":"abc"})"});
    EXPECT_EQ(site.requests().front().header("User-Agent"), "Quorvel-Desktop/0.4.0");
}

// The answer that sets a cookie while the keyring hangs, and every transfer after it, go on at once: the
// client's I/O thread never waits for the keyring. Once the keyring answers, the next start has the session.
TEST(Remote, ACookieSavedWhileTheKeyringHangsDelaysNoTransfer) {
    FakeSite site;
    site.add_static("/api/sign-in", "{}", {{"Set-Cookie", "sid=abc; Path=/"}});
    site.add_static("/api/other", "{}", {{"Set-Cookie", "u=1"}});
    site.add_static("/api/me", "me");
    auto store = std::make_shared<platform::FakeCredentials>();
    auto stalling = std::make_shared<test::StallingCredentials>(store);
    auto remote = build_http_client(site.url(), "es.brivok.quorvel", "", stalling);

    // Each fetch starts in the previous one's callback, and `done` runs only when the last body is
    // "me", so the chain has to finish while the keyring still blocks.
    EXPECT_TRUE(quorvel::testing::completes_within("three requests while the keyring hangs", [&](auto done) {
        remote->client->fetch({"GET", site.url() + "/api/sign-in", {}, {}}, [&, done](auto) {
            remote->client->fetch({"GET", site.url() + "/api/other", {}, {}}, [&, done](auto) {
                remote->client->fetch({"GET", site.url() + "/api/me", {}, {}}, [done](auto answer) {
                    if (answer && answer->body == "me")
                        done();
                });
            });
        });
    }));
    // The saver is now waiting at the gate, so the keyring was in fact hanging during the three
    // requests.
    ASSERT_TRUE(stalling->gate.wait_for_waiting(1));
    EXPECT_EQ(cookie_seen(site, "/api/me"), "sid=abc; u=1");

    stalling->gate.open();
    ASSERT_TRUE(remote->cookies->flush(std::chrono::seconds(10)));
    // The old client is dropped, and the new one reads the underlying store directly, as the next
    // start would.
    remote.reset();
    auto restarted = build_http_client(site.url(), "es.brivok.quorvel", "", store);
    site.clear_requests();
    get(*restarted, site.url() + "/api/me");
    EXPECT_EQ(cookie_seen(site, "/api/me"), "sid=abc; u=1");
}

} // namespace
} // namespace quorvel::remote
