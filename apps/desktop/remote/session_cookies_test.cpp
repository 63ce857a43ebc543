#include "apps/desktop/remote/session_cookies.hpp"

#include "apps/desktop/remote/stalling_credentials.hpp"

#include "platform/credentials.hpp"
#include "platform/fake_credentials.hpp"
#include "testing/service_skip.hpp"
#include "testing/stall.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <optional>
#include <thread>

namespace quorvel::remote {
namespace {

using namespace std::chrono_literals;

constexpr char const* SITE = "https://hub.brivok.es";
constexpr char const* DOWNLOADS = "http://127.0.0.1:8080";
constexpr char const* API = "https://hub.brivok.es/api/me";

std::string write_of(std::string_view secret) {
    return "write es.brivok.quorvel session " + std::string(secret);
}
std::string const REMOVE = "remove es.brivok.quorvel session";

std::shared_ptr<SessionCookies> load(std::shared_ptr<platform::Credentials> credentials,
                                     std::string downloads = DOWNLOADS, std::string site = SITE,
                                     CredentialEntry entry = session_credential("es.brivok.quorvel"),
                                     std::chrono::milliseconds read_limit = SESSION_READ_LIMIT) {
    SessionCookies::Options options;
    options.site_url = std::move(site);
    options.downloads_url = std::move(downloads);
    options.credentials = std::move(credentials);
    options.entry = std::move(entry);
    options.read_limit = read_limit;
    return SessionCookies::load(std::move(options));
}

// Each case starts from a saved entry (or none), receives one answer's Set-Cookie values from the site, and
// checks the header sent next and every change written to the credential store.
TEST(SessionCookies, FollowsTheSetCookieAndCookieHeaderRules) {
    struct Case {
        char const* name;
        std::optional<std::string> saved;
        std::vector<std::string> set_cookies;
        std::optional<std::string> header;
        std::vector<std::string> changes;
    };
    Case const CASES[] = {
        {"a pair with Path and HttpOnly is stored alone",
         {},
         {"sid=abc; Path=/; HttpOnly"},
         "sid=abc",
         {write_of(R"({"sid":"abc"})")}},
        {"spaces and tabs around name and value go",
         {},
         {" \tsid \t= abc \t; Path=/"},
         "sid=abc",
         {write_of(R"({"sid":"abc"})")}},
        {"further = belong to the value", {}, {"t=a=b=; Secure"}, "t=a=b=", {write_of(R"({"t":"a=b="})")}},
        {"a tab inside the value is kept", {}, {"sid=a\tb"}, "sid=a\tb", {write_of(R"({"sid":"a\tb"})")}},
        {"an empty value removes the name",
         R"({"sid":"abc","u":"1"})",
         {"sid=; Path=/"},
         "u=1",
         {write_of(R"({"u":"1"})")}},
        {"max-age=0 in any case removes",
         R"({"sid":"abc","u":"1"})",
         {"sid=abc;MAX-AGE=0"},
         "u=1",
         {write_of(R"({"u":"1"})")}},
        {"max-age=0 with spaces after the ; removes",
         R"({"sid":"abc","u":"1"})",
         {"sid=abc; Path=/;  Max-Age=0 "},
         "u=1",
         {write_of(R"({"u":"1"})")}},
        {"max-age=00 does not remove",
         R"({"sid":"abc"})",
         {"sid=new; max-age=00"},
         "sid=new",
         {write_of(R"({"sid":"new"})")}},
        {"max-age=0 as the value is a value",
         {},
         {"sid=max-age=0"},
         "sid=max-age=0",
         {write_of(R"({"sid":"max-age=0"})")}},
        {"Expires in the past is ignored",
         {},
         {"sid=x; Expires=Thu, 01 Jan 1970 00:00:00 GMT"},
         "sid=x",
         {write_of(R"({"sid":"x"})")}},
        {"removing the last cookie deletes the entry",
         R"({"sid":"abc"})",
         {"sid=; Max-Age=0"},
         std::nullopt,
         {REMOVE}},
        {"no = in the pair is ignored whole", R"({"u":"1"})", {"sid; Path=/", "HttpOnly"}, "u=1", {}},
        {"a byte above 0x7E is ignored whole", R"({"u":"1"})", {"sid=caf\xC3\xA9"}, "u=1", {}},
        {"a control byte is ignored whole", R"({"u":"1"})", {"sid=a\x01z", "sid=a\x7Fz"}, "u=1", {}},
        {"the value already held writes nothing", R"({"sid":"abc"})", {"sid=abc; Path=/"}, "sid=abc", {}},
        {"removing an absent name writes nothing", R"({"u":"1"})", {"sid=; Max-Age=0"}, "u=1", {}},
        {"names go in byte order, joined by '; '",
         {},
         {"b=2", "a=1", "B=3"},
         "B=3; a=1; b=2",
         {write_of(R"({"B":"3","a":"1","b":"2"})")}},
        {"the later value of a name wins, one write per answer",
         {},
         {"sid=1", "sid=2"},
         "sid=2",
         {write_of(R"({"sid":"2"})")}},
        {"a saved JSON array starts empty and is replaced",
         "[\"sid\"]",
         {"sid=1"},
         "sid=1",
         {write_of(R"({"sid":"1"})")}},
        {"a saved non-string member starts empty", R"({"sid":"abc","n":1})", {}, std::nullopt, {}},
        {"saved text followed by more starts empty", R"({"sid":"abc"} x)", {}, std::nullopt, {}},
        {"saved text followed by white space loads", "{\"sid\":\"abc\"}\n ", {}, "sid=abc", {}},
        {"a saved control byte sends no header until replaced",
         R"({"a":"x\u0001","b":"1"})",
         {},
         std::nullopt,
         {}},
        {"...and replacing it restores the header",
         R"({"a":"x\u0001","b":"1"})",
         {"a=ok"},
         "a=ok; b=1",
         {write_of(R"({"a":"ok","b":"1"})")}},
        {"saved bytes from 0x80 up are sent", R"({"a":"caf\u00e9"})", {}, "a=caf\xC3\xA9", {}},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        auto credentials = std::make_shared<platform::FakeCredentials>();
        if (c.saved)
            credentials->preload("es.brivok.quorvel", "session", *c.saved);
        auto cookies = load(credentials);
        cookies->store_set_cookies(API, c.set_cookies);
        EXPECT_EQ(cookies->store_cookie_header(API), c.header);
        ASSERT_TRUE(cookies->flush(10s));
        EXPECT_EQ(credentials->changes(), c.changes);
    }
}

// Cookies are exchanged with the site's origin and the download server's origin only, and over plain http
// only with a loopback host.
TEST(SessionCookies, TravelOnlyToTheSiteAndTheDownloadServer) {
    struct Case {
        char const* site;
        char const* downloads;
        char const* url;
        bool carries;
    };
    constexpr Case CASES[] = {
        {SITE, DOWNLOADS, "https://hub.brivok.es/api/x", true},
        {SITE, DOWNLOADS, "HTTPS://HUB.brivok.es:443/api/x", true},
        {SITE, DOWNLOADS, "http://127.0.0.1:8080/pkg.zip", true},
        {SITE, DOWNLOADS, "https://hub.brivok.es:8443/api/x", false},
        {SITE, DOWNLOADS, "http://hub.brivok.es/api/x", false},
        {SITE, DOWNLOADS, "https://evil.example/", false},
        {SITE, DOWNLOADS, "https://hub.brivok.es.evil.example/", false},
        {SITE, DOWNLOADS, "https://hub.brivok.es@evil.example/", false},
        {SITE, DOWNLOADS, "http://127.0.0.1:8081/pkg.zip", false},
        {SITE, DOWNLOADS, "http://localhost:8080/pkg.zip", false},
        {SITE, "", "https://hub.brivok.es/api/x", true},
        {SITE, "not a url", "https://hub.brivok.es/api/x", true},
        {"http://hub.example", DOWNLOADS, "http://hub.example/api/x", false},
        {"http://localhost:3000", DOWNLOADS, "http://localhost:3000/api/x", true},
        {"http://[::1]:3000", DOWNLOADS, "http://[::1]:3000/api/x", true},
        {SITE, "https://dl.brivok.es", "https://dl.brivok.es/p.zip", true},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(std::string(c.site) + " + " + c.downloads + ": " + c.url);
        auto credentials = std::make_shared<platform::FakeCredentials>();
        credentials->preload("es.brivok.quorvel", "session", R"({"sid":"abc"})");
        auto cookies = load(credentials, c.downloads, c.site);
        EXPECT_EQ(cookies->store_cookie_header(c.url).has_value(), c.carries);
        cookies->store_set_cookies(c.url, {"new=1"});
        ASSERT_TRUE(cookies->flush(10s));
        EXPECT_EQ(cookies->snapshot_for_testing().contains("new"), c.carries);
        EXPECT_EQ(credentials->changes().size(), c.carries ? 1u : 0u);
    }
}

// A keyring that can't be read at start (locked, busy, gone for a moment) starts signed out but keeps the
// entry: a sign-in made during that run is saved and survives the next start.
TEST(SessionCookies, ASignInAfterAFailedReadAtStartSurvivesTheNextStart) {
    auto credentials = std::make_shared<platform::FakeCredentials>();
    credentials->preload("es.brivok.quorvel", "session", R"({"old":"1"})");
    credentials->set_failing(true);
    auto cookies = load(credentials);
    EXPECT_EQ(cookies->store_cookie_header(API), std::nullopt);

    credentials->set_failing(false);
    cookies->store_set_cookies(API, {"sid=abc"});
    ASSERT_TRUE(cookies->flush(10s));
    EXPECT_EQ(credentials->changes(), std::vector<std::string>{write_of(R"({"sid":"abc"})")});
    cookies.reset();
    EXPECT_EQ(load(credentials)->store_cookie_header(API), "sid=abc");
}

TEST(SessionCookies, KeepTheMapWhenASaveFails) {
    auto credentials = std::make_shared<platform::FakeCredentials>();
    auto cookies = load(credentials);
    credentials->set_failing(true);
    cookies->store_set_cookies(API, {"sid=abc"});
    // The writer has caught up, but the store doesn't hold the map: the flush says so.
    EXPECT_FALSE(cookies->flush(10s));
    EXPECT_EQ(cookies->store_cookie_header(API), "sid=abc");

    // The next change saves the whole map, so nothing is lost once the keyring answers again.
    credentials->set_failing(false);
    cookies->store_set_cookies(API, {"u=1"});
    ASSERT_TRUE(cookies->flush(10s));
    EXPECT_EQ(credentials->changes(), std::vector<std::string>{write_of(R"({"sid":"abc","u":"1"})")});
}

// While the keyring hangs, the cookies go on changing and being sent; once it answers, the writer saves the
// last map it was given (the ones in between are never written), and the next start reads that map.
TEST(SessionCookies, AStalledKeyringDelaysOnlyTheSavingAndTheLastMapWins) {
    auto store = std::make_shared<platform::FakeCredentials>();
    auto stalling = std::make_shared<test::StallingCredentials>(store);
    auto cookies = load(stalling);

    EXPECT_TRUE(quorvel::testing::completes_within("three answers and a request while the keyring hangs",
                                                   [&](auto done) {
                                                       cookies->store_set_cookies(API, {"sid=1"});
                                                       ASSERT_TRUE(stalling->gate.wait_for_waiting(1));
                                                       cookies->store_set_cookies(API, {"sid=2"});
                                                       cookies->store_set_cookies(API, {"sid=3", "u=9"});
                                                       if (cookies->store_cookie_header(API) == "sid=3; u=9")
                                                           done();
                                                   }));
    // Nothing is lost by giving up on a flush: it only stops waiting.
    EXPECT_FALSE(cookies->flush(20ms));

    stalling->gate.open();
    ASSERT_TRUE(cookies->flush(10s));
    EXPECT_EQ(store->changes(),
              (std::vector<std::string>{write_of(R"({"sid":"1"})"), write_of(R"({"sid":"3","u":"9"})")}));
    cookies.reset();
    EXPECT_EQ(load(store)->store_cookie_header(API), "sid=3; u=9");
}

// A keyring that keeps only the last secret written, so that large maps written often cost no memory.
class LastSecret final : public platform::Credentials {
  public:
    Result<std::optional<std::string>> read(std::string_view, std::string_view) override {
        std::lock_guard lock(m_mutex);
        return m_secret;
    }
    Result<void> write(std::string_view, std::string_view, std::string_view secret) override {
        std::lock_guard lock(m_mutex);
        m_secret = std::string(secret);
        return {};
    }
    Result<void> remove(std::string_view, std::string_view) override {
        std::lock_guard lock(m_mutex);
        m_secret.reset();
        return {};
    }
    std::optional<std::string> secret() const {
        std::lock_guard lock(m_mutex);
        return m_secret;
    }

  private:
    mutable std::mutex m_mutex;
    std::optional<std::string> m_secret;
};

// Two answers that change the cookies at the same moment, on two threads: the entry ends up holding the map
// as it is, with both changes. Both threads share one processor, the first one at the lowest priority: the
// second wakes while the first is half-way through its change (the map is large, so its copy takes a while),
// waits for the lock, and runs the moment the first lets it go. A map queued after the lock is let go is then
// queued after the second thread's newer one, and written last.
TEST(SessionCookies, TwoThreadsChangingTheCookiesLeaveTheEntryHoldingBothChanges) {
    auto store = std::make_shared<LastSecret>();
    CookieMap large;
    for (int i = 0; i < 64; ++i)
        large["c" + std::to_string(i)] = std::string(64 * 1024, 'v');
    ASSERT_TRUE(store->write("", "", session_secret_text(large)));
    auto cookies = load(store);
    // How long one change takes here, alone.
    auto const began = std::chrono::steady_clock::now();
    cookies->store_set_cookies(API, {"a=start"});
    auto const change = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(cookies->flush(10s));

    int const cpu = ::sched_getcpu();
    std::barrier start(3);
    std::barrier end(3);
    std::atomic<int> round{0}; // set before each start; -1 sends the threads home
    auto play = [&](std::string const& name, bool lowest) {
        if (cpu >= 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
        }
        if (lowest) {
            sched_param none{};
            ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &none);
        }
        for (;;) {
            start.arrive_and_wait();
            if (round < 0)
                return;
            if (!lowest)
                std::this_thread::sleep_for(change / 2);
            cookies->store_set_cookies(API, {name + "=" + std::to_string(round.load())});
            end.arrive_and_wait();
        }
    };
    std::thread a(play, "a", true);
    std::thread b(play, "b", false);
    std::optional<int> first_stale;
    for (int r = 0; r < 40 && !first_stale; ++r) {
        round = r;
        start.arrive_and_wait();
        end.arrive_and_wait();
        if (!cookies->flush(10s)) {
            ADD_FAILURE() << "the writer didn't catch up in round " << r;
            break;
        }
        if (store->secret() != session_secret_text(cookies->snapshot_for_testing()))
            first_stale = r;
    }
    round = -1;
    start.arrive_and_wait();
    a.join();
    b.join();
    EXPECT_EQ(first_stale, std::nullopt) << "the entry lost a change";
}

// The keyring answers the start-up read only after the limit: the run starts signed out, then takes the saved
// session in. What the site changed in the meantime wins for those names; the entry is written only once the
// saved text is known, and only when the result differs from it.
TEST(SessionCookies, ASavedSessionThatComesLateIsTakenInUnderTheChangesMadeMeanwhile) {
    struct Case {
        char const* name;
        std::optional<std::string> saved;
        std::vector<std::string> meanwhile;
        std::optional<std::string> header;
        std::vector<std::string> changes;
    };
    Case const CASES[] = {
        {"nothing changed: the saved session is used, nothing written",
         R"({"csrf":"x","sid":"s"})",
         {},
         "csrf=x; sid=s",
         {}},
        {"other cookies set and removed meanwhile are laid over it",
         R"({"old":"o","sid":"s"})",
         {"pref=1", "old=; Max-Age=0", "gone=; Max-Age=0"},
         "pref=1; sid=s",
         {write_of(R"({"pref":"1","sid":"s"})")}},
        {"a sign-in made meanwhile wins",
         R"({"sid":"s","u":"1"})",
         {"sid=new"},
         "sid=new; u=1",
         {write_of(R"({"sid":"new","u":"1"})")}},
        {"a sign-out made meanwhile stays signed out",
         R"({"sid":"s"})",
         {"sid=; Max-Age=0"},
         std::nullopt,
         {REMOVE}},
        {"no saved session", std::nullopt, {"sid=n"}, "sid=n", {write_of(R"({"sid":"n"})")}},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        auto store = std::make_shared<platform::FakeCredentials>();
        if (c.saved)
            store->preload("es.brivok.quorvel", "session", *c.saved);
        auto stalling = std::make_shared<test::StallingCredentials>(store);
        stalling->gate.open();
        stalling->hold_reads();
        auto cookies = load(stalling, DOWNLOADS, SITE, session_credential("es.brivok.quorvel"), 1ms);
        EXPECT_EQ(cookies->store_cookie_header(API), std::nullopt);
        for (auto const& value : c.meanwhile)
            cookies->store_set_cookies(API, {value});
        ASSERT_TRUE(stalling->read_gate.wait_for_waiting(1));
        EXPECT_TRUE(store->changes().empty()) << "written before the saved session was known";

        stalling->read_gate.open();
        // With changes to save, the flush waits for the saved session; without, it comes on its own time.
        ASSERT_TRUE(cookies->flush(10s));
        for (int i = 0; i < 2000 && cookies->store_cookie_header(API) != c.header; ++i)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(cookies->store_cookie_header(API), c.header);
        ASSERT_TRUE(cookies->flush(10s));
        EXPECT_EQ(store->changes(), c.changes);
    }
}

// Dropping the cookies with a map still queued (the end of the process after a flush that gave up) leaves the
// writer to finish it.
TEST(SessionCookies, AMapQueuedWhenTheCookiesGoIsStillWritten) {
    auto store = std::make_shared<platform::FakeCredentials>();
    auto stalling = std::make_shared<test::StallingCredentials>(store);
    auto cookies = load(stalling);
    cookies->store_set_cookies(API, {"sid=1"});
    ASSERT_TRUE(stalling->gate.wait_for_waiting(1));
    cookies->store_set_cookies(API, {"sid=2"});
    cookies.reset();
    stalling->gate.open();
    for (int i = 0; i < 2000 && store->changes().size() < 2; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(store->changes(),
              (std::vector<std::string>{write_of(R"({"sid":"1"})"), write_of(R"({"sid":"2"})")}));
}

// Runs against the session's real Secret Service (scripts/test starts an unlocked test keyring), on an entry
// of its own so that a developer's own session is never touched.
TEST(SessionCookies, SurviveARestartThroughTheKeyring) {
    auto keyring = std::make_shared<platform::SecretServiceCredentials>();
    CredentialEntry entry{"es.brivok.quorvel", "session-test-" + std::to_string(::getpid())};
    if (auto probe = keyring->read(entry.service, entry.user); !probe)
        QV_SKIP_WITHOUT_SERVICE() << "no Secret Service answers on this session bus: "
                                  << probe.error().message();
    auto start = [&] { return load(keyring, DOWNLOADS, SITE, entry); };

    auto first = start();
    first->store_set_cookies(API, {"sid=abc; Path=/; HttpOnly", "csrf=x1"});
    ASSERT_TRUE(first->flush(30s));

    auto second = start();
    EXPECT_EQ(second->store_cookie_header(API), "csrf=x1; sid=abc");
    auto saved = keyring->read(entry.service, entry.user);
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, std::optional<std::string>(R"({"csrf":"x1","sid":"abc"})"));

    second->store_set_cookies(API, {"sid=; Max-Age=0", "csrf=; Max-Age=0"});
    ASSERT_TRUE(second->flush(30s));
    saved = keyring->read(entry.service, entry.user);
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, std::nullopt);
    EXPECT_EQ(start()->store_cookie_header(API), std::nullopt);
}

} // namespace
} // namespace quorvel::remote
