#include "apps/desktop/site/site_handler.hpp"

#include "apps/desktop/site/site_fixture.hpp"
#include "platform/descriptors.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

namespace quorvel::site {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using test::body_of;
using test::SiteTest;

class SiteRequestTest : public SiteTest {
  protected:
    void SetUp() override {
        SiteTest::SetUp();
        // Whatever reaches the site answers with the path it was asked for.
        m_site->add_prefix_handler("/", [](testing::FakeRequest const& r) {
            return test::site_answer(200, {{"Content-Type", "text/plain"}}, "site:" + r.target);
        });
    }

    // The page of a game played from the site, whose own files fill the played store.
    static constexpr char const* PLAYED_PAGE = "quorvel://localhost/g/abc/1.0/index.html";

    // The one request the site received since the last call, or "" when none.
    std::string forwarded() {
        auto const seen = m_site->requests();
        m_site->clear_requests();
        if (seen.size() != 1)
            return seen.empty() ? "" : "several requests";
        return seen[0].target;
    }

    // Waits for a background task's effect; a guard against a hang, not a delay the code relies on.
    static bool eventually(std::function<bool()> const& done) {
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
};

TEST_F(SiteRequestTest, ReleaseNotesKeptWithAGameAnswerLocallyAndOthersGoToTheSite) {
    install("abc", "1.0", "abc-game",
            {{"index.html", "game"},
             {".notes/default.json", R"({"notes":"local"})"},
             {".notes/patch.json", R"({"notes":"patch"})"}},
            {"", "patch"});
    auto const local = request("/api/hosted-notes/abc/1.0");
    EXPECT_EQ(local.status, 200);
    EXPECT_EQ(local.headers, (Headers{{"Content-Type", "application/json"}, {"Cache-Control", "no-cache"}}));
    EXPECT_EQ(body_of(local), R"({"notes":"local"})");
    EXPECT_EQ(body_of(request("/api/hosted-notes/abc/1.0/patch")), R"({"notes":"patch"})");
    EXPECT_EQ(forwarded(), "");

    for (std::string_view path : {"/api/hosted-notes/abc", "/api/hosted-notes/abc/1.0/x/y",
                                  "/api/hosted-notes/abc/2.0", "/api/hosted-notes/abc/1.0/other"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(body_of(request(std::string(path))), "site:" + std::string(path));
        EXPECT_EQ(forwarded(), path);
    }
}

// A site that takes every connection and never answers: the kernel completes the connections into the
// listener's queue, which is never accepted from, so this process spends no descriptor on the site's side.
class SilentSite {
  public:
    SilentSite() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bool const ready = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                           ::listen(m_fd, 4096) == 0 &&
                           ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        if (ready)
            m_url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }
    ~SilentSite() { close(); }
    // Closing refuses every connection still waiting in the queue.
    void close() {
        if (m_fd >= 0)
            ::close(std::exchange(m_fd, -1));
    }
    std::string const& url() const { return m_url; }

  private:
    int m_fd;
    std::string m_url;
};

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] auto const& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count - 1; // the iterator's own
}

TEST_F(SiteRequestTest, HubFilesStillAnswerWhileManyRequestsHangOnASilentSite) {
    constexpr std::size_t HELD = 600;
    constexpr std::size_t CAP = 256; // the client's connections
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max < HELD + 1024)
        GTEST_SKIP() << "the hard descriptor limit here is too low for the case";
    // The soft limit many sessions start with; start-up raises it.
    rlimit session = before;
    session.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &session), 0);
    struct Restore {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } const restore{before};
    EXPECT_EQ(platform::raise_descriptor_limit(), before.rlim_max);

    test::write_file(hub() / "index.html", "<hub/>");
    test::write_file(hub() / "assets" / "app.js", "hub()");
    SilentSite silent;
    ASSERT_FALSE(silent.url().empty()) << "the silent site could not listen";
    app().state<remote::Remote>()->url = silent.url();

    std::size_t const idle = open_descriptors();
    std::vector<std::future<shell::SchemeResponse>> held;
    for (std::size_t i = 0; i < HELD; ++i)
        held.push_back(m_harness->request("quorvel://localhost/api/held/" + std::to_string(i)));
    // The site holds the first ones; the rest wait in the client's queue holding no socket.
    ASSERT_TRUE(eventually([&] { return open_descriptors() >= idle + CAP; }))
        << "the held requests never connected: " << open_descriptors() - idle;

    for (std::string_view path : {"/assets/app.js", "/library"}) {
        SCOPED_TRACE(path);
        auto const answer = request(std::string(path));
        EXPECT_EQ(answer.status, 200) << body_of(answer);
    }
    EXPECT_EQ(held.front().wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "a held request was answered";
    EXPECT_LE(open_descriptors(), idle + CAP) << "more sockets than the client's cap";

    silent.close();
    for (auto& answer : held)
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready)
            << "a held request never ended once the site went away";
}

TEST_F(SiteRequestTest, ApiCallsAreForwardedAsReceived) {
    // The site comes before the Hub's files: a Hub file of the same path never answers for it.
    for (std::string_view file : {"api/games", "api/a b", "api/me", "api/hosted-notes/abc"})
        test::write_file(hub() / file, "hub file");
    struct Case {
        std::string_view page;
        std::string_view site;
    };
    Case const cases[] = {
        {"/api/games?page=2", "/api/games?page=2"},
        {"/api/a%20b?", "/api/a%20b?"},
        {"/%61pi/me", "/%61pi/me"}, // decoded for routing, forwarded as it came
        {"/api/hosted-notes/%61bc", "/api/hosted-notes/%61bc"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.page);
        auto const answer = request(std::string(c.page));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(body_of(answer), "site:" + std::string(c.site));
        EXPECT_EQ(forwarded(), c.site);
    }
}

// Every request the scheme forwards goes as the signed-in user only when one of the Hub's own documents (by
// the rule that admits pages to its commands) made it through its page interface: not a game's page, whatever
// it calls, nor anything of the Hub's page that no script of its own sent (an image, a frame, a navigation).
// Whatever an answer to anyone else sets never becomes the session.
TEST_F(SiteRequestTest, OnlyTheHubsOwnDocumentsCallTheSiteAsTheUser) {
    test::write_file(hub() / "index.html", "<hub/>");
    test::write_file(hub() / "assets" / "about.html", "<about/>");
    for (std::string const prefix : {"/api/x", "/api/hosted-version/abc/0.9/", "/api/hosted/abc-game/"})
        m_site->add_prefix_handler(prefix, [](testing::FakeRequest const&) {
            return test::site_answer(200, {{"Set-Cookie", "session=game; Path=/"}}, "{}");
        });
    struct Case {
        std::string_view page;
        Maker maker;
        std::optional<std::string_view> origin;
        bool as_user;
    };
    constexpr Case CASES[] = {
        {"quorvel://localhost/", Maker::top_document, std::nullopt, true},
        {"quorvel://localhost/library?tab=2#top", Maker::top_document, std::nullopt, true},
        {"quorvel://localhost/assets/about.html", Maker::top_document, std::nullopt, true},
        {"quorvel://localhost/", Maker::top_document, "quorvel://localhost", true},
        {"quorvel://localhost/", Maker::other, std::nullopt, false},
        {"quorvel://localhost/assets/about.html", Maker::other, "quorvel://localhost", false},
        {"quorvel://localhost/mygame/play.html", Maker::top_document, std::nullopt, false},
        {"quorvel://localhost/g/abc/1.0/index.html", Maker::top_document, std::nullopt, false},
        {"quorvel://localhost/api/hosted/abc/index.html", Maker::top_document, std::nullopt, false},
        {"orx-launcher://localhost/", Maker::top_document, std::nullopt, false},
        {"https://other.example/", Maker::top_document, std::nullopt, false},
        {"", Maker::top_document, std::nullopt, false}, // no view the scheme knows
    };
    int file = 0;
    for (auto const& c : CASES) {
        for (std::string_view method : {"GET", "POST"}) {
            // A file of a game the store holds nothing of, each time another, so that none is answered from
            // disk.
            ++file;
            for (std::string const& path :
                 {std::string("/api/x"), "/g/abc/0.9/f" + std::to_string(file) + ".png",
                  "/abc-game/f" + std::to_string(file) + ".png"}) {
                SCOPED_TRACE(std::string(c.page) + " " + std::string(method) + " " + path +
                             (c.maker == Maker::other ? " not made by the page's script" : ""));
                Headers headers;
                if (c.origin)
                    headers.emplace_back("Origin", *c.origin);
                auto const stored_before = m_cookies->set_values().size();
                auto const answer =
                    request(path, std::string(method), headers, "", std::string(c.page), c.maker);
                EXPECT_EQ(answer.status, 200);
                EXPECT_EQ(answer.header("Set-Cookie"), std::nullopt);
                ASSERT_TRUE(m_site->wait_for_requests(1));
                auto const seen = m_site->requests();
                m_site->clear_requests();
                bool const as_user = std::ranges::any_of(
                    seen, [](auto const& r) { return r.header("Cookie") == test::SESSION_COOKIE; });
                EXPECT_EQ(as_user, c.as_user);
                EXPECT_EQ(m_cookies->set_values().size() - stored_before, c.as_user ? 1u : 0u);
            }
        }
    }
}

// A copy on disk answers whoever asks for its path later: a kept copy answers only requests of the session it
// was fetched with, and the played store, which every game reads, holds only what the site gives nobody.
TEST_F(SiteRequestTest, CopiesOnDiskAnswerOnlyTheSessionTheyWereFetchedWith) {
    test::write_file(hub() / "index.html", "<hub/>");
    std::string const game = "quorvel://localhost/g/abc/1.0/index.html";
    for (std::string const path : {"/api/hosted-files/abc/1.0/own.png", "/api/hosted-version/abc/1.0/f.png"})
        m_site->add_handler(path, [](testing::FakeRequest const& r) {
            return test::site_answer(200, {}, r.header("Cookie") ? "the player's" : "anyone's");
        });
    auto const users_copy = kept("_api_hosted-files_abc_1.0_own.png");
    auto const anyones_copy = kept("anyone/_api_hosted-files_abc_1.0_own.png");

    EXPECT_EQ(body_of(request("/api/hosted-files/abc/1.0/own.png", "GET", {}, "", game)), "anyone's");
    EXPECT_FALSE(std::filesystem::exists(users_copy));
    EXPECT_EQ(test::read_whole(anyones_copy), "anyone's");
    EXPECT_EQ(body_of(request("/api/hosted-files/abc/1.0/own.png")), "the player's");
    EXPECT_EQ(test::read_whole(users_copy), "the player's");
    EXPECT_EQ(test::read_whole(anyones_copy), "anyone's");

    // The Hub's own "/g/" call leaves nothing in the played store, a game's does, and a game's ranged call
    // starts the store's fetch as nobody.
    EXPECT_EQ(body_of(request("/g/abc/1.0/f.png")), "the player's");
    EXPECT_EQ(body_of(request("/g/abc/1.0/f.png", "GET", {{"Range", "bytes=0-"}})), "the player's");
    m_site->clear_requests();
    EXPECT_FALSE(std::filesystem::exists(played_file("abc", "1.0", "f.png")));
    EXPECT_EQ(body_of(request("/g/abc/1.0/f.png", "GET", {{"Range", "bytes=0-"}}, "", game)), "anyone's");
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(played_file("abc", "1.0", "f.png")); }));
    EXPECT_EQ(test::read_whole(played_file("abc", "1.0", "f.png")), "anyone's");
    for (auto const& seen : m_site->requests())
        EXPECT_EQ(seen.header("Cookie"), std::nullopt)
            << seen.target << " " << seen.header("Range").value_or("");

    // While the site can't be reached, each is answered from the copy of its own session: the game, and the
    // Hub's image (which nothing tells from anyone's), from anyone's; the Hub's own call from the user's.
    take_site_down();
    EXPECT_EQ(body_of(request("/api/hosted-files/abc/1.0/own.png", "GET", {}, "", game)), "anyone's");
    EXPECT_EQ(body_of(request("/api/hosted-files/abc/1.0/own.png", "GET", {}, "", "quorvel://localhost/",
                              Maker::other)),
              "anyone's");
    EXPECT_EQ(body_of(request("/api/hosted-files/abc/1.0/own.png")), "the player's");
}

TEST_F(SiteRequestTest, HubFilesAndIndexFallbacks) {
    // Without the Hub's index: the root is not found, and other pages say the Hub is missing.
    EXPECT_EQ(request("/").status, 404);
    auto const missing = request("/library");
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(body_of(missing), "The Hub is missing from this app. Run `bun run stage` in apps/desktop.");

    test::write_file(hub() / "index.html", "<hub/>");
    test::write_file(hub() / "assets" / "app.js", "hub()");
    auto const script = request("/assets/app.js", "GET", {{"Range", "bytes=0-1"}});
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(script.headers,
              (Headers{{"Content-Type", "text/javascript; charset=utf-8"}, {"Cache-Control", "no-cache"}}));
    EXPECT_EQ(body_of(script), "hub()");

    for (std::string_view path : {"/", "/library", "/library/", "/library/index.html", "/g", "/%6Cibrary/"}) {
        SCOPED_TRACE(path);
        auto const answer = request(std::string(path));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(body_of(answer), "<hub/>");
    }
    EXPECT_EQ(forwarded(), "");
    EXPECT_EQ(request("//").status, 200) << "the Hub's folder itself gives its index";

    EXPECT_EQ(body_of(request("/library/abc")), "site:/api/hosted/library/abc");
    EXPECT_EQ(body_of(request("//library/a%20b?x=1")), "site:/api/hosted/library/a%20b?x=1");
    EXPECT_EQ(body_of(request("/assets/../../secret")), "site:/api/hosted/assets/../../secret");
}

TEST_F(SiteRequestTest, InstalledGamesAnswerByPathWithRanges) {
    std::string const data = testing::pattern_bytes(0, 1000);
    install("abc", "1.0", "abc-game", {{"index.html", "<game/>"}, {"data/a b.bin", data}});
    auto const start = request("/abc-game/game.html");
    EXPECT_EQ(start.status, 200);
    EXPECT_EQ(body_of(start), "<game/>");
    EXPECT_EQ(start.header("Accept-Ranges"), "bytes");

    auto const piece = request("/abc-game/data/a%20b.bin", "GET", {{"Range", "bytes=10-19"}});
    EXPECT_EQ(piece.status, 206);
    EXPECT_EQ(piece.header("Content-Range"), "bytes 10-19/1000");
    EXPECT_EQ(body_of(piece), data.substr(10, 10));

    // A Range value with bytes outside visible ASCII is no Range at all.
    auto const odd = request("/abc-game/data/a%20b.bin", "GET", {{"Range", "bytes=10-19\x01"}});
    EXPECT_EQ(odd.status, 200);
    EXPECT_EQ(body_of(odd).size(), 1000u);
    EXPECT_EQ(forwarded(), "");

    EXPECT_EQ(body_of(request("/abc-game/missing.png")), "site:/api/hosted/abc-game/missing.png");
}

TEST_F(SiteRequestTest, GameFilesByVersion) {
    install("abc", "1.0", "abc-game", {{"index.html", "<game/>"}, {"sub/dir/a.png", "png"}});
    test::write_file(played_file("xyz", "2.0", "a b.txt"), "played");

    struct Case {
        std::string_view path;
        int status;
        std::string_view body;
        std::string_view type;
        std::string_view site; // what the site was asked, "" for nothing
    };
    Case const cases[] = {
        {"/g/abc/1.0", 404, "Not found", "text/plain; charset=utf-8", ""},
        {"/g/abc", 404, "Not found", "text/plain; charset=utf-8", ""},
        {"/g/abc/1.0/sub/dir/a.png", 200, "png", "image/png", ""},
        {"/g/xyz/2.0/a%20b.txt", 200, "played", "text/plain; charset=utf-8", ""},
        {"/g/abc/0.9/sub/dir/a.png", 200, "site:/api/hosted-version/abc/0.9/sub/dir/a.png", "text/plain",
         "/api/hosted-version/abc/0.9/sub/dir/a.png"},
        {"/g//g/abc/1.0/x.js?v=1", 200, "site:/api/hosted-version/abc/1.0/x.js?v=1", "text/plain",
         "/api/hosted-version/abc/1.0/x.js?v=1"},
        {"/g/xyz/2.0/%2e%2e/%2e%2e/abc/1.0/sub/dir/a.png", 200,
         "site:/api/hosted-version/xyz/2.0/%2e%2e/%2e%2e/abc/1.0/sub/dir/a.png", "text/plain",
         "/api/hosted-version/xyz/2.0/%2e%2e/%2e%2e/abc/1.0/sub/dir/a.png"},
        {"/g/%2e%2e/2.0/a%20b.txt", 200, "site:/api/hosted-version/%2e%2e/2.0/a%20b.txt", "text/plain",
         "/api/hosted-version/%2e%2e/2.0/a%20b.txt"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto const answer = request(std::string(c.path));
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(body_of(answer), c.body);
        EXPECT_EQ(answer.header("Content-Type"), c.type);
        EXPECT_EQ(forwarded(), c.site);
    }
}

TEST_F(SiteRequestTest, GameFilesFromTheSiteAreKeptInThePlayedStore) {
    std::string const file = testing::pattern_bytes(0, 5000);
    m_site->add_static("/api/hosted-version/abc/1.0/a%20b.png", file, {{"Content-Type", "image/png"}});

    // A whole GET is forwarded encoded as received and stored under the decoded name.
    auto const first = request("/g/abc/1.0/a%20b.png", "GET", {}, "", PLAYED_PAGE);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(body_of(first), file);
    EXPECT_EQ(forwarded(), "/api/hosted-version/abc/1.0/a%20b.png");
    EXPECT_EQ(test::read_whole(played_file("abc", "1.0", "a b.png")), file);

    auto const again = request("/g/abc/1.0/a%20b.png", "GET", {{"Range", "bytes=100-199"}}, "", PLAYED_PAGE);
    EXPECT_EQ(again.status, 206);
    EXPECT_EQ(body_of(again), file.substr(100, 100));
    EXPECT_EQ(forwarded(), "") << "the second request is answered from disk";

    // Other methods are forwarded and never stored.
    m_site->add_static("/api/hosted-version/abc/1.0/other.png", "x");
    m_site->add_handler("/api/hosted-version/abc/1.0/post.png",
                        [](testing::FakeRequest const&) { return test::site_answer(200, {}, "posted"); });
    EXPECT_EQ(body_of(request("/g/abc/1.0/post.png", "POST", {}, "b", PLAYED_PAGE)), "posted");
    EXPECT_EQ(forwarded(), "/api/hosted-version/abc/1.0/post.png");
    EXPECT_FALSE(std::filesystem::exists(played_file("abc", "1.0", "post.png")));
}

TEST_F(SiteRequestTest, ARangedGetStartsFetchingTheWholeFileInTheBackground) {
    std::string const file = testing::pattern_bytes(0, 100'000);
    m_site->add_static("/api/hosted-version/abc/1.0/music.ogg", file, {{"Content-Type", "audio/ogg"}});

    auto const piece = request("/g/abc/1.0/music.ogg", "GET", {{"Range", "bytes=0-"}}, "", PLAYED_PAGE);
    EXPECT_EQ(piece.status, 206);
    EXPECT_EQ(piece.header("Content-Range"), "bytes 0-99999/100000");
    EXPECT_EQ(body_of(piece), file);

    ASSERT_TRUE(m_site->wait_for_requests(2));
    auto const stored = played_file("abc", "1.0", "music.ogg");
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(stored); }));
    EXPECT_EQ(test::read_whole(stored), file);
    auto const seen = m_site->requests();
    ASSERT_EQ(seen.size(), 2u);
    int ranged = 0;
    for (auto const& r : seen)
        ranged += r.header("Range") == "bytes=0-" ? 1 : 0;
    EXPECT_EQ(ranged, 1) << "the page's range goes to the site unchanged; the background fetch asks for all";
    m_site->clear_requests();

    auto const later = request("/g/abc/1.0/music.ogg", "GET", {{"Range", "bytes=99990-"}}, "", PLAYED_PAGE);
    EXPECT_EQ(later.status, 206);
    EXPECT_EQ(body_of(later), file.substr(99'990));
    EXPECT_EQ(forwarded(), "");
}

TEST_F(SiteRequestTest, ManyRequestsAtOnceEachGetTheirOwnAnswer) {
    m_site->set_answer_delay(std::chrono::milliseconds(200));
    std::vector<std::future<shell::SchemeResponse>> pending;
    for (int i = 0; i < 40; ++i)
        pending.push_back(m_harness->request("quorvel://localhost/api/n/" + std::to_string(i), {}));
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(body_of(shell::HeadlessHarness::await(std::move(pending[static_cast<std::size_t>(i)]))),
                  "site:/api/n/" + std::to_string(i));
}

} // namespace
} // namespace quorvel::site
