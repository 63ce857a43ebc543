/*
 * Tests of the browser sign-in: the callback parser and the answer page as plain functions, and
 * whole attempts against a fake site and a fake opener. The SignInTest fixture puts its FakeOpener
 * in the application, where run_attempt looks it up. It answers the exchange with a status the
 * test can change and a Set-Cookie header. Each test starts `sign_in` with a short `accept_wait`
 * and reads the start URL the opener recorded. It then plays the browser over plain loopback
 * sockets and awaits the outcome the responder delivered. All attempts share one counter and a
 * clock the test can move forward.
 */
#include "apps/desktop/site/sign_in.hpp"

#include "apps/desktop/site/site_fixture.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/fake_opener.hpp"
#include "shell/window.hpp"
#include "testing/stall.hpp"

#include <asio.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <future>
#include <regex>
#include <thread>

namespace quorvel::site {
namespace {

using namespace std::chrono_literals;
using test::SiteTest;

// Copies of the texts that sign_in.cpp keeps in its unnamed namespace; the page comparisons below
// build whole pages from them, so a wording change there has to be repeated here.
constexpr std::string_view SIGNED_IN_TEXT =
    "You're signed in to Quorvel. You can close this tab and go back to the app.";
constexpr std::string_view NOT_SIGNED_IN_TEXT =
    "Quorvel couldn't sign you in. Close this tab and try again from the app.";
// The exact 404 the listener writes for every request that isn't the accepted callback; 64 bytes,
// as a later test asserts.
constexpr std::string_view NOT_FOUND =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view EXCHANGE = "/api/auth/desktop/exchange";

// Traces the parser's rules through whole request texts; an empty optional means "not the
// callback" and an empty map means the callback with no parameters.
TEST(SignInCallback, ReadsOnlyGetRequestsForTheCallbackPath) {
    struct Case {
        std::string_view text;
        std::optional<SignInCallback> parsed;
    };
    // Third case: "+" becomes a space first, then %2F gives "/" and %2B gives "+", and the invalid
    // escape %zz is kept as is, so "a+b%2Fc%2B%zz" reads "a b/c+%zz". Fifth case: "flag" has no
    // "=" and is dropped, the later "code" wins, the name "na%20me" stays encoded and the value
    // splits at the first "=". A doubled space after GET leaves an empty target, which is not the
    // path.
    Case const CASES[] = {
        {"GET /signed-in?challenge=c&quorvel-signin=ok&code=abc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         SignInCallback{{"challenge", "c"}, {"quorvel-signin", "ok"}, {"code", "abc"}}},
        {"GET /signed-in HTTP/1.1\r\n\r\n", SignInCallback{}},
        {"GET /signed-in?code=a+b%2Fc%2B%zz HTTP/1.1", SignInCallback{{"code", "a b/c+%zz"}}},
        {"GET /signed-in?code=%FFx&name=%C3%A9",
         SignInCallback{{"code", "\xEF\xBF\xBDx"}, {"name", "\xC3\xA9"}}},
        {"GET /signed-in?code=1&flag&=empty&code=2&na%20me=v=w\nHost: x",
         SignInCallback{{"code", "2"}, {"", "empty"}, {"na%20me", "v=w"}}},
        {"", std::nullopt},
        {"\r\nGET /signed-in?code=a HTTP/1.1", std::nullopt},
        {"POST /signed-in?code=a HTTP/1.1\r\n", std::nullopt},
        {"get /signed-in?code=a HTTP/1.1\r\n", std::nullopt},
        {"GET  /signed-in?code=a HTTP/1.1\r\n", std::nullopt},
        {"GET /signed-in/?code=a HTTP/1.1\r\n", std::nullopt},
        {"GET /Signed-in?code=a HTTP/1.1\r\n", std::nullopt},
        {"GET /signed-in%3Fcode=a HTTP/1.1\r\n", std::nullopt},
        {"GET /favicon.ico HTTP/1.1\r\n", std::nullopt},
    };
    // SCOPED_TRACE names the failing request text, since the cases share one assertion.
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_sign_in_callback(c.text), c.parsed);
    }
}

// The message goes into the page unescaped, so "<b>&</b>" reaches the browser as markup.
// Content-Length counts bytes, so the two-byte UTF-8 "é" counts twice toward the 320.
TEST(SignInPage, IsACompleteAnswerWithTheMessageVerbatim) {
    std::string const body =
        "<!doctype html><meta charset=utf-8><meta name=viewport content=\"width=device-width\"><title>Quorvel"
        "</title><body style=\"margin:0;min-height:100vh;display:grid;place-items:center;background:#080b1b;"
        "color:#eef1fb;font:18px system-ui,sans-serif\"><p style=\"max-width:32ch;text-align:center;"
        "line-height:1.5\">Caf\xC3\xA9 <b>&</b></p>";
    EXPECT_EQ(sign_in_page_response("Caf\xC3\xA9 <b>&</b>"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 320\r\n"
              "Connection: close\r\nCache-Control: no-store\r\n\r\n" +
                  body);
}

// What the browser was sent to: the start URL and the callback address inside it.
struct BrowserVisit {
    // Everything after "return=" in the start URL, still percent-encoded as the browser received
    // it.
    std::string start_url;
    std::string encoded_callback;
    // Stays 0 when the address didn't match; each test asserts it is nonzero before using it.
    std::uint16_t port = 0;
    std::string challenge;
    std::string state;
};

// A clock that a test moves forward; shared with the attempts, which may outlive a failed test briefly.
struct MovableClock {
    // An offset in steady_clock ticks, atomic because the attempt reads the clock on its strand
    // while the test thread advances it.
    std::atomic<std::chrono::steady_clock::rep> skew{0};
    void advance(std::chrono::steady_clock::duration by) { skew += by.count(); }
    std::chrono::steady_clock::time_point now() const {
        return std::chrono::steady_clock::now() + std::chrono::steady_clock::duration(skew.load());
    }
};

class SignInTest : public SiteTest {
  protected:
    // The exchange handler captures the shared status pointer, so a test can change the answer
    // between attempts without registering another handler.
    void SetUp() override {
        SiteTest::SetUp();
        if (HasFatalFailure())
            return;
        app().manage(std::static_pointer_cast<platform::Opener>(m_opener));
        m_site_url = m_site->url();
        m_site->add_handler(std::string(EXCHANGE), [status = m_exchange_status](testing::FakeRequest const&) {
            return test::site_answer(status->load(), {{"Set-Cookie", "session=fresh; Path=/"}}, "{}");
        });
    }

    // Taking a new number makes any attempt still waiting see a counter that no longer holds its
    // number, so it ends as "superseded" at its next check instead of outliving the fixture.
    void TearDown() override {
        // An attempt a failed test left waiting ends at its next check.
        m_attempts->fetch_add(1);
    }

    // A 20 ms check lets supersession and moved-clock timeouts show up quickly. The promise is set
    // by the responder, which `sign_in` answers once.
    std::future<shell::Outcome> start_sign_in(std::chrono::milliseconds accept_wait = 20ms,
                                              std::chrono::milliseconds read_wait = 2s) {
        auto promise = std::make_shared<std::promise<shell::Outcome>>();
        auto future = promise->get_future();
        SignInTimings timings;
        timings.accept_wait = accept_wait;
        timings.read_wait = read_wait;
        timings.now = [clock = m_clock] { return clock->now(); };
        sign_in(app(), m_attempts,
                shell::CommandResponder([promise](shell::Outcome o) { promise->set_value(std::move(o)); }),
                std::move(timings));
        return future;
    }

    // The `count`-th URL the browser was asked to open (the opener runs on a worker: wait for it).
    BrowserVisit browser_visit(std::size_t count) {
        // Polls at most 1000 times 5 ms, about five seconds, before declaring the browser
        // unopened.
        for (int i = 0; i < 1000 && m_opener->opened().size() < count; ++i)
            std::this_thread::sleep_for(5ms);
        auto const opened = m_opener->opened();
        if (opened.size() < count) {
            ADD_FAILURE() << "the browser was not opened";
            return {};
        }
        BrowserVisit visit;
        visit.start_url = opened[count - 1].substr(4);
        auto const prefix = m_site_url + "/api/auth/start?return=";
        EXPECT_TRUE(visit.start_url.starts_with(prefix)) << visit.start_url;
        // std::min keeps substr from throwing when the prefix check above has already failed.
        visit.encoded_callback = visit.start_url.substr(std::min(prefix.size(), visit.start_url.size()));
        std::smatch match;
        auto const callback = percent_decode(visit.encoded_callback);
        // 43 characters is 32 random bytes in unpadded base64url: 32 × 4 / 3 = 42.67, rounded up.
        // This pins both the challenge and the state to that length and alphabet.
        static std::regex const CALLBACK(
            R"(http://127\.0\.0\.1:(\d+)/signed-in\?challenge=([A-Za-z0-9_-]{43})&state=([A-Za-z0-9_-]{43}))");
        if (!std::regex_match(callback, match, CALLBACK)) {
            ADD_FAILURE() << "unexpected callback address " << callback;
            return visit;
        }
        // The regex allows only digits, so stoi can't throw; the cast assumes a valid TCP port.
        visit.port = static_cast<std::uint16_t>(std::stoi(match[1]));
        visit.challenge = match[2];
        visit.state = match[3];
        return visit;
    }

    // The callback the site would send the browser to, with `extra` parameters added to its query.
    static std::string callback_request(BrowserVisit const& visit, std::string_view extra) {
        // `extra` follows challenge and state, so a test's parameters are appended. A repeated
        // name in it would replace the earlier value, since the parser keeps the last one.
        return "GET /signed-in?challenge=" + visit.challenge + "&state=" + visit.state + std::string(extra) +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n\r\n";
    }

    // Plays the browser: connects to the listener, sends `request` (then ends its sending side when asked)
    // and reads the answer until the listener closes the connection.
    static std::string browse(std::uint16_t port, std::string_view request, bool end_sending = false) {
        // A private io_context and blocking calls, so the fake browser runs on the test thread
        // independently of the application's runtime.
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        asio::error_code ec;
        socket.connect({asio::ip::address_v4::loopback(), port}, ec);
        if (ec) {
            ADD_FAILURE() << "couldn't reach the listener: " << ec.message();
            return {};
        }
        // A ten-second receive timeout keeps a listener that never closes from hanging the test.
        // The read then ends with an error other than eof, which the expectation reports.
        timeval guard{10, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        asio::write(socket, asio::buffer(request), ec);
        // Shutting the send side marks the end of the request on the connection, which the stray
        // cases use for the empty and unfinished requests.
        if (end_sending)
            socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        std::string answer;
        asio::read(socket, asio::dynamic_buffer(answer), ec);
        EXPECT_EQ(ec, asio::error::eof);
        return answer;
    }

    // Connections that connect and then say nothing, as idle browser sockets or a port scanner do.
    static std::vector<std::unique_ptr<asio::ip::tcp::socket>>
    silent_connections(asio::io_context& io, std::uint16_t port, std::size_t count) {
        // The sockets stay connected as long as the returned vector lives, and `io` must outlive
        // them. They are never written, so each holds one of the listener's reads until its
        // read_wait.
        std::vector<std::unique_ptr<asio::ip::tcp::socket>> sockets;
        for (std::size_t i = 0; i < count; ++i) {
            auto socket = std::make_unique<asio::ip::tcp::socket>(io);
            asio::error_code ec;
            socket->connect({asio::ip::address_v4::loopback(), port}, ec);
            EXPECT_FALSE(ec) << ec.message();
            sockets.push_back(std::move(socket));
        }
        return sockets;
    }

    // Connecting succeeds only while something accepts on the port; after an attempt closes its
    // listener, the connection is refused.
    static bool listening(std::uint16_t port) {
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        asio::error_code ec;
        socket.connect({asio::ip::address_v4::loopback(), port}, ec);
        return !ec;
    }

    // Only requests to the exchange path count; the start URL is handed to the fake opener and
    // never reaches the fake site.
    std::vector<testing::FakeRequest> exchanges() const {
        std::vector<testing::FakeRequest> out;
        for (auto& r : m_site->requests())
            if (r.path == EXCHANGE)
                out.push_back(r);
        return out;
    }

    // Labelled "main" because that is the window bring_main_forward looks up. It is minimized so
    // that restoring and focusing become visible.
    std::shared_ptr<shell::Window> minimized_main() {
        shell::WindowOptions options;
        options.label = "main";
        auto main = m_harness->open_window(options);
        EXPECT_TRUE(main);
        if (!main)
            return nullptr;
        EXPECT_TRUE((*main)->minimize());
        return *main;
    }

    std::string m_site_url;
    std::shared_ptr<platform::FakeOpener> m_opener = std::make_shared<platform::FakeOpener>();
    std::shared_ptr<std::atomic<std::uint64_t>> m_attempts = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<MovableClock> m_clock = std::make_shared<MovableClock>();
    std::shared_ptr<std::atomic<int>> m_exchange_status = std::make_shared<std::atomic<int>>(200);
};

TEST_F(SignInTest, SignsInThroughTheBrowserAndExchangesTheCodeWithTheVerifier) {
    auto const main = minimized_main();
    ASSERT_TRUE(main);
    auto outcome = start_sign_in();
    auto const visit = browser_visit(1);
    ASSERT_NE(visit.port, 0);

    // Every byte of the callback address but letters and digits is encoded.
    EXPECT_TRUE(visit.encoded_callback.starts_with(
        "http%3A%2F%2F127%2E0%2E0%2E1%3A" + std::to_string(visit.port) + "%2Fsigned%2Din%3Fchallenge%3D"))
        << visit.encoded_callback;
    EXPECT_TRUE(std::regex_match(visit.encoded_callback, std::regex("([A-Za-z0-9]|%[0-9A-F]{2})*")));

    // The code "one%2Btwo+three%2F" decodes to "one+two three/": "+" becomes a space before
    // percent-decoding, so the escaped %2B survives as a literal "+".
    auto const answer =
        browse(visit.port, callback_request(visit, "&quorvel-signin=ok&code=one%2Btwo+three%2F"));
    EXPECT_EQ(answer, sign_in_page_response(SIGNED_IN_TEXT));

    auto const result = shell::HeadlessHarness::await(std::move(outcome));
    EXPECT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.value, Json(nullptr));

    auto const seen = exchanges();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    // Compact, "code" first, the code decoded.
    static std::regex const EXCHANGE_BODY(R"re(\{"code":"one\+two three/","verifier":"([^"]*)"\})re");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(seen[0].body, match, EXCHANGE_BODY)) << seen[0].body;
    std::string const verifier = match[1];
    EXPECT_TRUE(std::regex_match(verifier, std::regex("[A-Za-z0-9_-]{43}")));
    // The challenge is the base64url SHA-256 of the verifier sent in the exchange, which is what
    // S256 requires.
    EXPECT_EQ(base64url_encode(sha256(verifier)), visit.challenge);
    // State and verifier come from separate random_token calls, so one can't be derived from the
    // other.
    EXPECT_NE(verifier, visit.state);

    // The session reaches the cookie store only through the exchange's Set-Cookie header;
    // run_attempt never reads the body.
    EXPECT_EQ(m_cookies->set_values(), std::vector<std::string>{"session=fresh; Path=/"});
    EXPECT_FALSE(main->is_minimized());
    EXPECT_TRUE(main->is_focused());
    // The listener closes once the callback is taken, before the exchange.
    EXPECT_FALSE(listening(visit.port));
}

TEST_F(SignInTest, UnfinishedCallbackShowsTheFailurePageAndNeverContactsTheSite) {
    auto const main = minimized_main();
    ASSERT_TRUE(main);
    // Each case fails `signed_in`: "OK" differs in case, one lacks "code", one lacks the marker,
    // "denied" is not "ok", and "ok+" decodes to "ok " with a trailing space.
    std::string_view const CASES[] = {
        "&quorvel-signin=OK&code=a",     "&quorvel-signin=ok",         "&code=a",
        "&quorvel-signin=denied&code=a", "&quorvel-signin=ok+&code=a",
    };
    std::size_t attempt = 0;
    for (auto const extra : CASES) {
        SCOPED_TRACE(extra);
        ASSERT_TRUE(main->minimize());
        auto outcome = start_sign_in();
        // Each pass starts a new attempt, so the opener's count grows by one and `browser_visit`
        // picks the newest URL.
        auto const visit = browser_visit(++attempt);
        ASSERT_NE(visit.port, 0);
        EXPECT_EQ(browse(visit.port, callback_request(visit, extra)),
                  sign_in_page_response(NOT_SIGNED_IN_TEXT));
        EXPECT_EQ(shell::HeadlessHarness::await(std::move(outcome)).error,
                  "Signing in didn't finish. Try again.");
        EXPECT_FALSE(main->is_minimized());
        EXPECT_TRUE(main->is_focused());
        EXPECT_FALSE(listening(visit.port));
    }
    EXPECT_TRUE(exchanges().empty());
}

TEST_F(SignInTest, OtherRequestsGetA404AndTheAttemptGoesOnWaiting) {
    auto outcome = start_sign_in();
    auto const visit = browser_visit(1);
    ASSERT_NE(visit.port, 0);
    auto const with_state =
        "?challenge=" + visit.challenge + "&state=" + visit.state + "&quorvel-signin=ok&code=x";
    // The state checks: no state at all, the challenge in place of the state (same length,
    // different bytes), and the state minus its first character, which `same_secret` refuses on
    // length alone.
    std::string const STRAYS[] = {
        "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "POST /signed-in" + with_state + " HTTP/1.1\r\n\r\n",
        "get /signed-in" + with_state + " HTTP/1.1\r\n\r\n",
        "GET /signed-in?quorvel-signin=ok&code=forged HTTP/1.1\r\n\r\n",
        "GET /signed-in?state=" + visit.challenge + "&quorvel-signin=ok&code=forged HTTP/1.1\r\n\r\n",
        "GET /signed-in?state=" + visit.state.substr(1) + "&quorvel-signin=ok&code=forged HTTP/1.1\r\n\r\n",
        "",
    };
    for (auto const& stray : STRAYS) {
        SCOPED_TRACE(stray);
        // After every 404 the attempt is still waiting, which the final callback below proves.
        EXPECT_EQ(browse(visit.port, stray, true), NOT_FOUND);
    }
    EXPECT_EQ(NOT_FOUND.size(), 64u);
    EXPECT_TRUE(exchanges().empty());

    EXPECT_EQ(browse(visit.port, callback_request(visit, "&quorvel-signin=ok&code=real")),
              sign_in_page_response(SIGNED_IN_TEXT));
    auto const result = shell::HeadlessHarness::await(std::move(outcome));
    EXPECT_TRUE(result.ok()) << result.error;
    auto const seen = exchanges();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].body.starts_with(R"({"code":"real",)")) << seen[0].body;
}

// Connections that say nothing are read beside the others: the callback behind twenty of them is answered at
// once.
TEST_F(SignInTest, IdleConnectionsDelayNeitherTheCallbackNorTheOtherRequests) {
    auto outcome = start_sign_in(20ms, 5s);
    auto const visit = browser_visit(1);
    ASSERT_NE(visit.port, 0);
    asio::io_context io;
    // Twenty connections each hold a read for up to the five-second read_wait; the callback and
    // the stray request must still be answered within completes_within's limit.
    auto const idle = silent_connections(io, visit.port, 20);

    EXPECT_TRUE(
        quorvel::testing::completes_within("a stray request behind 20 idle connections", [&](auto done) {
            EXPECT_EQ(browse(visit.port, "GET /favicon.ico HTTP/1.1\r\n\r\n"), NOT_FOUND);
            done();
        }));
    std::string answer;
    EXPECT_TRUE(quorvel::testing::completes_within("the callback behind 20 idle connections", [&](auto done) {
        answer = browse(visit.port, callback_request(visit, "&quorvel-signin=ok&code=c"));
        done();
    }));
    EXPECT_EQ(answer, sign_in_page_response(SIGNED_IN_TEXT));
    auto const result = shell::HeadlessHarness::await(std::move(outcome));
    EXPECT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(exchanges().size(), 1u);
}

// A request line that doesn't end within the one read of 8,192 bytes was cut off, so even one that starts
// like the callback is a stray request, and the attempt keeps waiting.
TEST_F(SignInTest, ARequestLineLongerThanTheReadIsNotTheCallback) {
    auto outcome = start_sign_in();
    auto const visit = browser_visit(1);
    ASSERT_NE(visit.port, 0);
    auto over_long =
        "GET /signed-in?challenge=" + visit.challenge + "&state=" + visit.state + "&quorvel-signin=ok&code=";
    // Exactly 8,192 bytes, the read limit, with no newline, so the one read ends without a line
    // break and the request is treated as stray.
    over_long.resize(8192, 'a');
    EXPECT_EQ(browse(visit.port, over_long, true), NOT_FOUND);
    EXPECT_TRUE(exchanges().empty());

    // The same callback with its line ended is taken.
    auto ended = over_long.substr(0, 8000) + " HTTP/1.1\r\n\r\n";
    EXPECT_EQ(browse(visit.port, ended), sign_in_page_response(SIGNED_IN_TEXT));
    auto const result = shell::HeadlessHarness::await(std::move(outcome));
    EXPECT_TRUE(result.ok()) << result.error;
    auto const seen = exchanges();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].body.starts_with(R"({"code":"aaaa)")) << seen[0].body.substr(0, 40);
}

TEST_F(SignInTest, GivesUpTenMinutesAfterOpeningTheBrowser) {
    auto outcome = start_sign_in();
    auto const visit = browser_visit(1);
    ASSERT_NE(visit.port, 0);
    // The deadline is 600 s after the browser opened. At +599 s the attempt still answers strays;
    // at +601 s its next check, within 20 ms, exceeds the deadline.
    m_clock->advance(599s);
    EXPECT_EQ(browse(visit.port, "GET /favicon.ico HTTP/1.1\r\n\r\n"), NOT_FOUND);
    m_clock->advance(2s);
    EXPECT_EQ(shell::HeadlessHarness::await(std::move(outcome)).error,
              "Signing in took too long. Try again.");
    EXPECT_FALSE(listening(visit.port));
    EXPECT_TRUE(exchanges().empty());
}

TEST_F(SignInTest, NewerAttemptSupersedesTheOlderOne) {
    // The second start moves the counter from 1 to 2, so the first attempt, holding number 1, ends
    // as superseded at its next check.
    auto first = start_sign_in();
    auto const first_visit = browser_visit(1);
    auto second = start_sign_in();
    auto const second_visit = browser_visit(2);
    ASSERT_NE(first_visit.port, 0);
    ASSERT_NE(second_visit.port, 0);
    EXPECT_NE(first_visit.port, second_visit.port);
    EXPECT_NE(first_visit.state, second_visit.state);
    EXPECT_NE(first_visit.challenge, second_visit.challenge);

    EXPECT_EQ(shell::HeadlessHarness::await(std::move(first)).error, "superseded");
    EXPECT_FALSE(listening(first_visit.port));

    EXPECT_EQ(browse(second_visit.port, callback_request(second_visit, "&quorvel-signin=ok&code=c2")),
              sign_in_page_response(SIGNED_IN_TEXT));
    auto const result = shell::HeadlessHarness::await(std::move(second));
    EXPECT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(exchanges().size(), 1u);
}

// The state admits one callback only: a second connection that brings the same state at the same moment, as a
// browser that sends the request twice or another program that read the address would, gets no page and its
// code is never exchanged. Several attempts, as the two requests reach the listener in either order.
TEST_F(SignInTest, ASecondCallbackWithTheSameStateIsRefused) {
    // Ten rounds, because which of the two connections the strand serves first varies from run to
    // run.
    for (std::size_t attempt = 1; attempt <= 10; ++attempt) {
        SCOPED_TRACE(attempt);
        m_site->clear_requests();
        auto outcome = start_sign_in();
        auto const visit = browser_visit(attempt);
        ASSERT_NE(visit.port, 0);
        asio::io_context io;
        // Both connect before either writes, so both requests are in flight together. The `taken`
        // flag lets only the first one served get the page; the other gets the 404.
        auto const browsers = silent_connections(io, visit.port, 2);
        std::string const codes[] = {"first", "second"};
        for (std::size_t i = 0; i < 2; ++i) {
            timeval guard{10, 0};
            ::setsockopt(browsers[i]->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
            asio::error_code ec;
            asio::write(*browsers[i], asio::buffer(callback_request(visit, "&quorvel-signin=ok&code=" + codes[i])),
                        ec);
        }
        std::vector<std::string> paged;
        for (std::size_t i = 0; i < 2; ++i) {
            std::string answer;
            asio::error_code ec;
            asio::read(*browsers[i], asio::dynamic_buffer(answer), ec);
            if (answer == sign_in_page_response(SIGNED_IN_TEXT))
                paged.push_back(codes[i]);
        }
        ASSERT_EQ(paged.size(), 1u) << "both callbacks were answered as the sign-in";
        auto const result = shell::HeadlessHarness::await(std::move(outcome));
        EXPECT_TRUE(result.ok()) << result.error;
        auto const seen = exchanges();
        ASSERT_EQ(seen.size(), 1u);
        // The code exchanged is the one whose connection got the page, never the other.
        EXPECT_TRUE(seen[0].body.starts_with(R"({"code":")" + paged[0] + "\"")) << seen[0].body;
    }
}

// With the application's pauses (a check every second, five seconds for a read), a connection that says
// nothing doesn't hold the older attempt past its next check.
TEST_F(SignInTest, ASilentConnectionDoesNotDelayNoticingANewerAttempt) {
    // Production pauses: a check each second and five seconds per read. Three silent connections
    // hold reads far longer than the 2,500 ms allowed for noticing the newer attempt.
    auto first = start_sign_in(1s, 5s);
    auto const first_visit = browser_visit(1);
    ASSERT_NE(first_visit.port, 0);
    asio::io_context io;
    auto const idle = silent_connections(io, first_visit.port, 3);
    std::this_thread::sleep_for(50ms); // let the listener take them

    EXPECT_TRUE(quorvel::testing::completes_within(
        "noticing the newer attempt",
        [&](auto done) {
            auto second = start_sign_in();
            EXPECT_EQ(shell::HeadlessHarness::await(std::move(first)).error, "superseded");
            done();
            // After the timed part, taking another number supersedes the second attempt too, and
            // awaiting it keeps it from running past the test.
            m_attempts->fetch_add(1);
            (void)shell::HeadlessHarness::await(std::move(second));
        },
        2500ms));
    EXPECT_FALSE(listening(first_visit.port));
}

TEST_F(SignInTest, TheExchangeStatusDecidesTheOutcome) {
    struct Case {
        int status;
        std::optional<std::string_view> error;
    };
    constexpr std::string_view EXPIRED = "This sign-in expired or was already used. Sign in again.";
    // 299 is the last accepted status. 302 fails like any other status outside 200–299 because the
    // redirect is not followed, which the request count of one confirms.
    Case const CASES[] = {{200, std::nullopt}, {204, std::nullopt}, {299, std::nullopt}, {302, EXPIRED},
                          {400, EXPIRED},      {410, EXPIRED},      {500, EXPIRED}};
    std::size_t attempt = 0;
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.status);
        m_exchange_status->store(c.status);
        m_site->clear_requests();
        auto outcome = start_sign_in();
        auto const visit = browser_visit(++attempt);
        ASSERT_NE(visit.port, 0);
        browse(visit.port, callback_request(visit, "&quorvel-signin=ok&code=c"));
        auto const result = shell::HeadlessHarness::await(std::move(outcome));
        if (c.error)
            EXPECT_EQ(result.error, *c.error);
        else
            EXPECT_TRUE(result.ok()) << result.error;
        // A redirect is an answer, never followed.
        EXPECT_EQ(m_site->request_count(), 1u);
    }
}

TEST_F(SignInTest, UnreachableSiteAndMissingBrowserFailWithTheirSentences) {
    // The opener's error message is appended to the sentence, and no listener is waited on.
    m_opener->set_failure("no default browser");
    EXPECT_EQ(shell::HeadlessHarness::await(start_sign_in()).error,
              "Quorvel couldn't open your browser: no default browser");

    m_opener->set_failure("");
    take_site_down();
    auto outcome = start_sign_in();
    auto const visit = browser_visit(1);
    ASSERT_NE(visit.port, 0);
    // The browser still gets the success page: the page depends only on the callback and is
    // written before the exchange that then fails.
    EXPECT_EQ(browse(visit.port, callback_request(visit, "&quorvel-signin=ok&code=c")),
              sign_in_page_response(SIGNED_IN_TEXT));
    EXPECT_EQ(shell::HeadlessHarness::await(std::move(outcome)).error,
              "Quorvel can't reach the site. Check your connection and try again.");
}

} // namespace
} // namespace quorvel::site
