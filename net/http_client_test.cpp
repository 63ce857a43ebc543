/*
 * Drives HttpClient end to end against a FakeSite on loopback and checks both what the client
 * returns and what the site recorded receiving. Each test builds HttpRequest values and sends them
 * through fetch_blocking, fetch, start or open_pull. The fixture gives every test a fresh client
 * that shares one RecordingCookies store, so cookie traffic can be inspected in both directions.
 * Tests that need other Options rebuild the client with make_client. Callbacks run on the client's
 * I/O thread, so results come back to the test thread through promises, atomics or a mutex. The
 * Later and within helpers put a bound on waits that could otherwise hang.
 */
#include "net/http_client.hpp"

#include "net/http_pull.hpp"

#include "testing/fake_site.hpp"
#include "testing/held_lookups.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <stdexcept>
#include <thread>

namespace quorvel::net {
namespace {

using ::testing::ElementsAre;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::FakeSite;
using ::testing::Pair;

// A CookieStore double that records each Set-Cookie batch it is handed and returns a header the
// test sets. Either store call can be made to throw, to check how the client contains exceptions.
// Every member takes the mutex because the client calls in from its I/O thread while the test
// thread reads or changes the state.
class RecordingCookies : public CookieStore {
  public:
    // Throws before recording, so a batch that fails leaves m_stored unchanged.
    void store_set_cookies(std::string const& url, std::vector<std::string> const& values) override {
        std::lock_guard lock(m_mutex);
        if (m_throw_on_store)
            throw std::runtime_error("the store is full");
        m_stored.emplace_back(url, values);
    }
    // The URL is ignored, so every request gets the same header; std::nullopt means the request
    // carries no Cookie header at all.
    std::optional<std::string> store_cookie_header(std::string const&) override {
        std::lock_guard lock(m_mutex);
        if (m_throw_on_header)
            throw std::runtime_error("the store is locked");
        return m_header;
    }
    void set_throwing(bool on_store, bool on_header) {
        std::lock_guard lock(m_mutex);
        m_throw_on_store = on_store;
        m_throw_on_header = on_header;
    }
    void set_header(std::optional<std::string> header) {
        std::lock_guard lock(m_mutex);
        m_header = std::move(header);
    }
    // Returns a copy taken under the lock, so the test can inspect it while the I/O thread keeps
    // appending.
    std::vector<std::pair<std::string, std::vector<std::string>>> stored() {
        std::lock_guard lock(m_mutex);
        return m_stored;
    }

  private:
    std::mutex m_mutex;
    bool m_throw_on_store = false;
    bool m_throw_on_header = false;
    std::optional<std::string> m_header;
    std::vector<std::pair<std::string, std::vector<std::string>>> m_stored;
};

// Joins the method and the request body with a space, so one answer shows both arrived; a GET with
// an empty body gets "GET ".
FakeResponse echo(FakeRequest const& request) {
    FakeResponse response;
    response.headers.emplace_back("Content-Type", "text/plain");
    response.body = request.method + " " + request.body;
    return response;
}

// Members are destroyed in reverse order of declaration, so the fixture's reference to the client
// goes first, then the cookie store, then the site.
class HttpClientTest : public ::testing::Test {
  protected:
    void SetUp() override { make_client({}); }

    // Releases the fixture's current client before creating the next one. Options left empty get
    // the test user agent and the shared cookie store, which is the user agent the header test
    // checks. ASSERT_TRUE inside a void helper only returns from the helper, so a failed create
    // leaves client null.
    void make_client(HttpClient::Options options) {
        client.reset();
        if (options.user_agent.empty())
            options.user_agent = "Quorvel-Test/1.0";
        if (!options.cookies)
            options.cookies = cookies;
        auto made = HttpClient::create(std::move(options));
        ASSERT_TRUE(made) << made.error().message();
        client = *made;
    }

    // The four braced values are method, URL, headers and body, in the same order every literal
    // request below uses.
    HttpRequest get(std::string path) { return HttpRequest{"GET", site.url() + path, {}, {}}; }

    FakeSite site;
    std::shared_ptr<RecordingCookies> cookies = std::make_shared<RecordingCookies>();
    std::shared_ptr<HttpClient> client;
};

TEST_F(HttpClientTest, SendsEveryMethodByName) {
    site.add_handler("/echo", echo);
    struct Case {
        std::string method;
        std::string body;
        std::string answer;
    };
    // PURGE checks that a method with no special meaning still goes out by name. HEAD expects an
    // empty answer even though echo builds one, because an answer to HEAD carries no body.
    Case const cases[]{
        {"GET", "", "GET "},         {"POST", "a=1", "POST a=1"}, {"POST", "", "POST "},
        {"PUT", "put", "PUT put"},   {"DELETE", "", "DELETE "},   {"PATCH", "{}", "PATCH {}"},
        {"OPTIONS", "", "OPTIONS "}, {"PURGE", "x", "PURGE x"},   {"HEAD", "", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.method);
        // Cleared for each case, so seen holds only this case's request and its size must be
        // exactly one.
        site.clear_requests();
        auto r = client->fetch_blocking({c.method, site.url() + "/echo", {}, c.body});
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, c.answer);
        auto seen = site.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, c.method);
        EXPECT_EQ(seen[0].body, c.body);
    }
}

TEST_F(HttpClientTest, SendsHeadersExactlyAsGivenInOrderAndAddsNoneOfItsOwn) {
    std::string big(2 << 20, 'b'); // large enough that curl would otherwise ask "Expect: 100-continue"
    // The path keeps a ".." segment, and the headers mix letter case, break alphabetical order and
    // include an empty value. Each of these must reach the site unchanged.
    HttpRequest request{"POST",
                        site.url() + "/h/../h",
                        {{"X-Second", "2"}, {"Accept-Language", "fr"}, {"x-first", "1"}, {"X-Empty", ""}},
                        big};
    // With no Cookie header from the store, any header left after the filter below must be one the
    // request itself listed.
    cookies->set_header(std::nullopt);
    site.add_handler("/h/../h", echo);
    auto r = client->fetch_blocking(request);
    ASSERT_TRUE(r) << r.error().message;
    auto seen = site.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/h/../h"); // the path goes out as given
    std::vector<std::pair<std::string, std::string>> own;
    // Host, User-Agent and Content-Length are the only headers the client may add. ElementsAre
    // then demands exactly the four given headers, in their order, with nothing else such as
    // Expect.
    for (auto const& h : seen[0].headers)
        if (h.first != "Host" && h.first != "User-Agent" && h.first != "Content-Length")
            own.push_back(h);
    EXPECT_THAT(own, ElementsAre(Pair("X-Second", "2"), Pair("Accept-Language", "fr"), Pair("x-first", "1"),
                                 Pair("X-Empty", "")));
    EXPECT_EQ(seen[0].header("User-Agent"), "Quorvel-Test/1.0");
    // 2 << 20 is 2097152 bytes, sent in full with a declared length.
    EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(big.size()));
    EXPECT_EQ(seen[0].body.size(), big.size());
}

TEST_F(HttpClientTest, KeepsConnectionsAlive) {
    site.add_static("/a", "a");
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(client->fetch_blocking(get("/a")));
    // Three requests one after another over a single accepted connection show the connection was
    // reused.
    EXPECT_EQ(site.connections_accepted(), 1u);
}

TEST_F(HttpClientTest, RedirectsAndErrorStatusesAreAnswersNotFollowed) {
    struct Case {
        int status;
        std::string reason;
        std::string body;
    };
    // 599 with an empty reason checks that a status outside the known codes still comes back as an
    // answer.
    Case const cases[]{{301, "Moved Permanently", "moved"},
                       {302, "Found", ""},
                       {304, "Not Modified", ""},
                       {404, "Not Found", "missing"},
                       {503, "Service Unavailable", "later"},
                       {599, "", "odd"}};
    site.add_static("/elsewhere", "followed");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.status);
        // The handler is replaced for each case and captures c by reference, which stays valid
        // because fetch_blocking returns before the iteration ends.
        site.add_handler("/s", [&](FakeRequest const&) {
            FakeResponse response;
            response.status = c.status;
            response.headers = {{"Location", "/elsewhere"}, {"ETag", "\"e\""}};
            response.body = c.body;
            return response;
        });
        site.clear_requests();
        auto r = client->fetch_blocking(get("/s"));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->reason, c.reason);
        EXPECT_EQ(r->header("location"), "/elsewhere");
        EXPECT_EQ(r->etag(), "\"e\"");
        // A 304 carries no body, so an empty body is expected for it whatever the table holds.
        EXPECT_EQ(r->body, c.status == 304 ? "" : c.body);
        // Only one request reached the site per case, so the Location header was never followed to
        // /elsewhere.
        EXPECT_EQ(site.request_count(), 1u);
    }
    HttpHead head{404, "Not Found", {}};
    // status_text joins the code and the reason; an empty reason becomes the placeholder shown in
    // the next check.
    EXPECT_EQ(head.status_text(), "404 Not Found");
    EXPECT_EQ((HttpHead{599, "", {}}.status_text()), "599 <unknown status code>");
}

TEST_F(HttpClientTest, TellsNoAnswerFromABodyThatBrokeOff) {
    std::string closed_url;
    {
        // The site exists only long enough to yield a URL. It is destroyed at the end of the
        // scope, leaving nothing there to answer.
        FakeSite gone;
        closed_url = gone.url() + "/x";
    }
    site.add_generated("/big", 100000, testing::pattern_body());

    auto refused = client->fetch_blocking({"GET", closed_url, {}, {}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpFailure::NoAnswer);
    EXPECT_FALSE(refused.error().message.empty());

    // Each of these fails before any answer: an unparsable URL, a scheme other than HTTP, a method
    // containing a space, and a header value whose CR LF would start a second header line.
    for (auto const& bad : std::vector<HttpRequest>{{"GET", "not a url", {}, {}},
                                                    {"GET", "file:///etc/passwd", {}, {}},
                                                    {"GE T", site.url() + "/big", {}, {}},
                                                    {"GET", site.url() + "/big", {{"X", "a\r\nY: b"}}, {}}}) {
        SCOPED_TRACE(bad.method + " " + bad.url);
        auto r = client->fetch_blocking(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, HttpFailure::NoAnswer);
    }

    // The connection is cut after 1000 body bytes, once the head has arrived, so the failure is
    // BrokeOff rather than NoAnswer.
    site.drop_after(1000);
    auto dropped = client->fetch_blocking(get("/big"));
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind, HttpFailure::BrokeOff);

    // The declared length is changed by ten against what is sent, so a body that ends off its
    // Content-Length also counts as BrokeOff.
    site.misdeclare_length(+10);
    auto short_body = client->fetch_blocking(get("/big"));
    ASSERT_FALSE(short_body);
    EXPECT_EQ(short_body.error().kind, HttpFailure::BrokeOff);

    // The streamed form saw the head before the body broke off.
    site.drop_after(500);
    // The handlers run on the I/O thread, so the counters are atomic and the end crosses back to
    // the test thread through a promise.
    std::promise<HttpResult<void>> ended;
    std::atomic<int> status{0};
    std::atomic<std::size_t> received{0};
    client->start(get("/big"), {[&](HttpHead const& h) {
                                    status = h.status;
                                    return Flow::Continue;
                                },
                                [&](std::string_view chunk) {
                                    received += chunk.size();
                                    return Flow::Continue;
                                },
                                [&](HttpResult<void> end) { ended.set_value(std::move(end)); }});
    auto end = ended.get_future().get();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, HttpFailure::BrokeOff);
    EXPECT_EQ(status.load(), 200);
    // Exactly the 500 bytes sent before the cut reached on_chunk, and none were lost or invented.
    EXPECT_EQ(received.load(), 500u);
}

TEST_F(HttpClientTest, CancelsMidBodyAndHandlersCanStop) {
    site.add_generated("/big", 1 << 20, testing::pattern_body());
    // Heads go out but bodies wait, so the transfer is certain to be mid-body when cancel runs.
    site.stall_bodies();
    std::promise<void> head_seen;
    std::promise<HttpResult<void>> ended;
    auto handle =
        client->start(get("/big"), {[&](HttpHead const&) {
                                        head_seen.set_value();
                                        return Flow::Continue;
                                    },
                                    [](std::string_view) { return Flow::Continue; },
                                    [&](HttpResult<void> end) { ended.set_value(std::move(end)); }});
    // The cancel waits for the head, so it ends a transfer that already has an answer; the result
    // must still be Cancelled.
    head_seen.get_future().wait();
    handle.cancel();
    auto end = ended.get_future().get();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, HttpFailure::Cancelled);
    // The bodies are let go so the next transfer receives chunks.
    site.release_bodies();

    std::promise<HttpResult<void>> stopped;
    std::size_t chunks = 0;
    // on_head is null: a transfer may run with only some of its handlers set.
    client->start(get("/big"), {nullptr,
                                [&](std::string_view) {
                                    ++chunks;
                                    return Flow::Stop;
                                },
                                [&](HttpResult<void> e) { stopped.set_value(std::move(e)); }});
    auto stop = stopped.get_future().get();
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error().kind, HttpFailure::Cancelled);
    // Stop takes effect at once: no second chunk is handed over after the first returned Stop.
    EXPECT_EQ(chunks, 1u);
    // Checked right after on_end ran: the stopped transfer is no longer counted as in flight.
    EXPECT_EQ(client->in_flight_for_testing(), 0u);
}

TEST_F(HttpClientTest, CookiesComeFromAndGoToTheStore) {
    site.add_handler("/login", [](FakeRequest const&) {
        FakeResponse response;
        // Two Set-Cookie headers in different letter case, with another header between them, must
        // reach the store as one batch in their order.
        response.headers = {{"Set-Cookie", "b=2; Path=/; HttpOnly"}, {"X-Other", "1"}, {"set-cookie", "a=1"}};
        return response;
    });
    cookies->set_header("a=1; b=2");
    auto r = client->fetch_blocking(get("/login?x=1"));
    ASSERT_TRUE(r);
    EXPECT_EQ(site.requests().at(0).header("Cookie"), "a=1; b=2");
    auto stored = cookies->stored();
    ASSERT_EQ(stored.size(), 1u);
    // The store is given the full request URL, query string included.
    EXPECT_EQ(stored[0].first, site.url() + "/login?x=1");
    EXPECT_THAT(stored[0].second, ElementsAre("b=2; Path=/; HttpOnly", "a=1"));

    // No header from the store, or one that cannot go on the wire: no Cookie header at all.
    for (std::optional<std::string> header :
         {std::optional<std::string>(), std::optional<std::string>("a=\n1")}) {
        cookies->set_header(header);
        site.clear_requests();
        ASSERT_TRUE(client->fetch_blocking(get("/login")));
        EXPECT_EQ(site.requests().at(0).header("Cookie"), std::nullopt);
    }

    // A request that keeps out of the store sends none of its cookies, and its answer's reach no store.
    cookies->set_header("a=1; b=2");
    site.clear_requests();
    auto const stored_before = cookies->stored().size();
    auto outside = get("/login");
    // CookieUse::none keeps this request out of the store both ways, though the store still offers
    // a header.
    outside.cookies = CookieUse::none;
    ASSERT_TRUE(client->fetch_blocking(outside));
    EXPECT_EQ(site.requests().at(0).header("Cookie"), std::nullopt);
    EXPECT_EQ(cookies->stored().size(), stored_before);
}

TEST_F(HttpClientTest, CarriesManyRequestsAtOnceOnItsOneThread) {
    constexpr int COUNT = 60;
    site.add_generated("/f", 1000, testing::pattern_body());
    site.stall_bodies(); // every head goes out, no body does: all requests must be in flight together
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> done{0};
    std::promise<void> all_done;
    for (int i = 0; i < COUNT; ++i) {
        client->fetch(get("/f"), [&](HttpResult<HttpResponse> r) {
            {
                std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
            }
            EXPECT_TRUE(r && r->body == testing::pattern_bytes(0, 1000));
            if (++done == COUNT)
                all_done.set_value();
        });
    }
    // All 60 requests reached the site while none had finished, so they were in flight together on
    // one client.
    ASSERT_TRUE(site.wait_for_requests(COUNT));
    EXPECT_EQ(done.load(), 0);
    site.release_bodies();
    all_done.get_future().wait();
    // Every callback ran on one thread, and that thread was not the test's.
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    // No connection carries a second request while its first body is still held, so there is at
    // least one connection per request.
    EXPECT_GE(site.connections_accepted(), static_cast<std::uint64_t>(COUNT));
}

TEST_F(HttpClientTest, TransfersBeyondTheConnectionCapWaitInTheQueueHoldingNoSocket) {
    constexpr int CAP = 256;
    constexpr int COUNT = 600;
    HttpClient::Options options;
    options.max_connections = CAP;
    // However long the machine takes to open the first ones, those queued wait here for the test's release.
    options.queue_stall = options.queue_limit = std::chrono::minutes(10);
    make_client(std::move(options));
    site.add_prefix_handler("/held/", [](FakeRequest const& request) {
        FakeResponse response;
        response.body = request.path;
        return response;
    });
    site.hold_answers(); // every request is read, none is answered
    std::atomic<int> done{0};
    std::atomic<int> wrong{0};
    std::promise<void> all_done;
    for (int i = 0; i < COUNT; ++i) {
        std::string path = "/held/" + std::to_string(i);
        // path is captured by value, so each callback checks its answer against its own request's
        // path.
        client->fetch(get(path), [&, path](HttpResult<HttpResponse> r) {
            if (!r || r->status != 200 || r->body != path)
                ++wrong;
            if (++done == COUNT)
                all_done.set_value();
        });
    }
    // Waits, up to 60 seconds, for the first CAP requests to arrive.
    ASSERT_TRUE(site.wait_for_requests(CAP, std::chrono::seconds(60)));
    // Then 300 ms with no 257th request shows the rest are held in the client's queue.
    EXPECT_FALSE(site.wait_for_requests(CAP + 1, std::chrono::milliseconds(300)))
        << "more than the cap went out";
    // Exactly CAP connections were accepted, so queued transfers had opened no socket.
    EXPECT_EQ(site.connections_accepted(), static_cast<std::uint64_t>(CAP));
    // The first ones asked are the ones that went out; the rest wait their turn.
    std::set<std::string> first;
    for (auto const& request : site.requests())
        first.insert(request.path);
    std::set<std::string> expected;
    for (int i = 0; i < CAP; ++i)
        expected.insert("/held/" + std::to_string(i));
    // The paths that went out are numbers 0 to 255, so the queue sends transfers in the order
    // fetch was called.
    EXPECT_EQ(first, expected);
    EXPECT_EQ(done.load(), 0) << "a held transfer ended";

    site.release_answers();
    ASSERT_EQ(all_done.get_future().wait_for(std::chrono::minutes(2)), std::future_status::ready);
    EXPECT_EQ(wrong.load(), 0);
    // After the release, the queued transfers reuse the freed connections, so the count never
    // passes CAP.
    EXPECT_LE(site.connections_accepted(), static_cast<std::uint64_t>(CAP));
    EXPECT_EQ(site.request_count(), static_cast<std::size_t>(COUNT));
}

// Fetches `path` in `lane` and hands its outcome to a future.
std::future<HttpResult<HttpResponse>> fetch_in_lane(HttpClient& client, std::string url, std::size_t lane) {
    // The promise sits in a shared_ptr held by the callback, because std::function needs a
    // copyable callable and a std::promise cannot be copied.
    auto promise = std::make_shared<std::promise<HttpResult<HttpResponse>>>();
    auto future = promise->get_future();
    HttpRequest request{"GET", std::move(url), {}, {}};
    request.lane = lane;
    client.fetch(std::move(request), [promise](HttpResult<HttpResponse> r) { promise->set_value(std::move(r)); });
    return future;
}

TEST_F(HttpClientTest, HeldTransfersFillOnlyTheirLaneAndWhatQueuesBehindThemGivesUpUnsent) {
    HttpClient::Options options;
    // Lane 0 gets two connections and lane 1 gets one, three in all.
    options.lane_connections = {2, 1};
    options.queue_stall = std::chrono::milliseconds(400);
    make_client(std::move(options));
    site.add_prefix_handler("/held/", [](FakeRequest const& request) {
        FakeResponse response;
        response.body = request.path;
        return response;
    });
    site.add_static("/free", "free");
    auto const log_has = [this](std::string const& path) {
        auto const log = site.requests();
        return std::any_of(log.begin(), log.end(), [&](auto const& r) { return r.path == path; });
    };

    // Answers are held, so lane 0's two transfers stay busy and nothing in that lane moves.
    site.hold_answers();
    std::vector<std::future<HttpResult<HttpResponse>>> held;
    for (int i = 0; i < 2; ++i)
        held.push_back(fetch_in_lane(*client, site.url() + "/held/" + std::to_string(i), 0));
    ASSERT_TRUE(site.wait_for_requests(2, std::chrono::seconds(30))) << "the lane's first two never went out";
    auto const started = std::chrono::steady_clock::now();
    // A third transfer in lane 0 finds no connection free and waits in the queue.
    auto queued = fetch_in_lane(*client, site.url() + "/held/queued", 0);
    auto cancelled_one = [&] {
        HttpRequest request = get("/held/cancelled");
        return client->start(std::move(request), {});
    }();
    // Cancelled at once; the checks at the end show it was never sent.
    cancelled_one.cancel();
    // Another lane is not held back by this one's.
    auto other = fetch_in_lane(*client, site.url() + "/held/other", 1);
    // The third request to reach the site is lane 1's, which went out although lane 0 is full and
    // has one queued.
    ASSERT_TRUE(site.wait_for_requests(3, std::chrono::seconds(30))) << "the other lane's request waited";
    EXPECT_TRUE(log_has("/held/other"));

    // Nothing of the full lane moves: the queued one answers "no answer" at its bound, never sent.
    ASSERT_EQ(queued.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "a queued transfer of a stalled lane waited on";
    auto const waited = std::chrono::steady_clock::now() - started;
    auto const outcome = queued.get();
    ASSERT_FALSE(outcome);
    // The queued transfer fails with exactly NoAnswer and the queue time-out text, and is never
    // sent.
    EXPECT_EQ(outcome.error(), (HttpError{HttpFailure::NoAnswer, std::string(QUEUE_TIMEOUT_TEXT)}));
    // It failed no sooner than the 400 ms stall bound, counted from just before it was queued.
    EXPECT_GE(waited, std::chrono::milliseconds(400));
    EXPECT_EQ(client->queued_for_testing(), 0u);

    site.release_answers();
    for (auto& f : held) {
        ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_TRUE(f.get());
    }
    ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(other.get());
    // Once the lane has room again its requests go out at once.
    auto later = fetch_in_lane(*client, site.url() + "/free", 0);
    ASSERT_EQ(later.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(later.get());
    EXPECT_FALSE(log_has("/held/queued")) << "a transfer that gave up in the queue was sent later";
    EXPECT_FALSE(log_has("/held/cancelled")) << "a transfer cancelled in the queue was sent later";
    EXPECT_EQ(client->in_flight_for_testing(), 0u);
}

TEST_F(HttpClientTest, AQueuedTransferWaitsOnWhileItsLaneMoves) {
    HttpClient::Options options;
    options.lane_connections = {1};
    options.queue_stall = std::chrono::milliseconds(300);
    make_client(std::move(options));
    // Each answer takes well past the stall bound but its body keeps moving.
    site.add_handler("/slow", [](FakeRequest const&) {
        FakeResponse response;
        response.generated_size = 3 << 20; // in pieces of 256 KiB, one every 50 ms
        response.generator = [](std::uint64_t, std::span<char> out) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::fill(out.begin(), out.end(), 'x');
        };
        return response;
    });
    // Each answer is 3 MiB in pieces of 256 KiB, so 12 pieces at 50 ms take about 600 ms. With one
    // connection, the third transfer waits about 1.2 s, four times the 300 ms stall bound. It
    // still succeeds because the lane keeps receiving throughout.
    std::vector<std::future<HttpResult<HttpResponse>>> all;
    for (int i = 0; i < 3; ++i)
        all.push_back(fetch_in_lane(*client, site.url() + "/slow", 0));
    for (auto& f : all) {
        ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        auto r = f.get();
        EXPECT_TRUE(r) << r.error().message;
    }
}

TEST_F(HttpClientTest, AnAnswerSaysWhenOnlyItsConnectionsCloseEndsItsBody) {
    struct Case {
        char const* what;
        FakeResponse answer;
        bool framed_by_close;
        bool whole;
    };
    // without_length leaves out Content-Length, chunked uses chunked encoding, and drop cuts the
    // connection after that many body bytes.
    auto const body = [](bool without_length, bool chunked, std::optional<std::uint64_t> drop = {}) {
        return FakeResponse{200, {}, {}, testing::pattern_body(), 300000, without_length, chunked, drop};
    };
    // With neither a length nor chunks, only the connection's close ends the body. A cut at 100000
    // bytes then cannot be told from a complete body, so it reads as whole. A cut before the last
    // chunk is seen as broken.
    Case const cases[]{
        {"a declared length", body(false, false), false, true},
        {"chunks", body(false, true), false, true},
        {"chunks cut before the last", body(false, true, 100000), false, false},
        {"neither", body(true, false), true, true},
        {"neither, cut", body(true, false, 100000), true, true},
        {"no body", FakeResponse{204, {}, {}, {}, 0}, false, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        site.add_handler("/framed", [answer = c.answer](FakeRequest const&) { return answer; });
        HttpRequest request = get("/framed");
        auto pull = client->open_pull(std::move(request));
        auto got = pull->wait_head();
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->framed_by_close, c.framed_by_close);
        std::uint64_t received = 0;
        HttpResult<std::string> piece;
        // Reads until an empty piece, which is the end of a whole body, or until an error.
        do {
            piece = pull->wait_read();
            if (piece)
                received += piece->size();
        } while (piece && !piece->empty());
        EXPECT_EQ(piece.has_value(), c.whole) << (piece ? "" : piece.error().message);
        // A cut body that reads as whole still delivered exactly the bytes sent before the cut.
        if (c.answer.drop_after && c.whole) {
            EXPECT_EQ(received, *c.answer.drop_after);
        }
    }
}

TEST_F(HttpClientTest, RangesAndIfRange) {
    // The last argument is the resource's ETag, the validator that If-Range is compared against
    // below.
    site.add_generated("/pkg", 1000, testing::pattern_body(), {}, "W/\"v1\"");
    struct Case {
        std::string name;
        HeaderList headers;
        int status;
        std::uint64_t first;
        std::uint64_t length;
        std::optional<std::string> content_range;
    };
    Case const cases[]{
        {"whole", {}, 200, 0, 1000, std::nullopt},
        {"resume", {{"Range", "bytes=100-"}, {"If-Range", "W/\"v1\""}}, 206, 100, 900, "bytes 100-999/1000"},
        {"closed range", {{"Range", "bytes=10-19"}}, 206, 10, 10, "bytes 10-19/1000"},
        {"suffix", {{"Range", "bytes=-5"}}, 206, 995, 5, "bytes 995-999/1000"},
        {"etag changed", {{"Range", "bytes=100-"}, {"If-Range", "\"v0\""}}, 200, 0, 1000, std::nullopt},
        {"past the end", {{"Range", "bytes=1000-"}}, 416, 0, 0, "bytes */1000"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = get("/pkg");
        request.headers = c.headers;
        auto r = client->fetch_blocking(request);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->header("Content-Range"), c.content_range);
        EXPECT_EQ(r->content_length(), c.length);
        // pattern_bytes(first, length) is the expected slice, so each case checks the offset as
        // well as the size.
        EXPECT_EQ(r->body, testing::pattern_bytes(c.first, c.length));
    }
    // HEAD gives the length and ETag the body would have, with no body.
    auto head = client->fetch_blocking({"HEAD", site.url() + "/pkg", {}, {}});
    ASSERT_TRUE(head);
    EXPECT_EQ(head->content_length(), 1000u);
    EXPECT_EQ(head->etag(), "W/\"v1\"");
    EXPECT_EQ(head->body, "");

    // Once the resource's ETag changes, the old validator no longer matches and the whole body
    // comes back with 200.
    site.set_etag("/pkg", "\"v2\"");
    auto request = get("/pkg");
    request.headers = {{"Range", "bytes=100-"}, {"If-Range", "W/\"v1\""}};
    auto changed = client->fetch_blocking(request);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, 200);
    EXPECT_EQ(changed->etag(), "\"v2\"");
}

TEST_F(HttpClientTest, BlockingStreamHoldsABoundedBufferForASlowReader) {
    constexpr std::size_t LIMIT = 64 * 1024;
    // 16 MiB against a 64 KiB buffer, so the transfer must pause and resume many times.
    constexpr std::size_t SIZE = 16 << 20;
    HttpClient::Options options;
    options.stream_buffer_limit = LIMIT;
    make_client(std::move(options));
    site.add_generated("/big", SIZE, testing::pattern_body());
    auto stream = client->open_blocking(get("/big"));
    ASSERT_TRUE(stream) << stream.error().message;
    EXPECT_EQ(stream->head().status, 200);
    std::string body;
    std::size_t largest = 0;
    for (int pass = 0;; ++pass) {
        // Reading slowly at times gives the transfer every chance to run ahead of the reader.
        if (pass % 64 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto piece = stream->read_some();
        ASSERT_TRUE(piece) << piece.error().message;
        if (piece->empty())
            break;
        // A single read_some returns everything buffered, so largest shows the most the stream
        // ever held at once.
        largest = std::max(largest, piece->size());
        body += *piece;
    }
    EXPECT_LE(largest, LIMIT + 128 * 1024); // the buffer, plus at most one piece curl hands over at once
    ASSERT_EQ(body.size(), SIZE);
    EXPECT_TRUE(body == testing::pattern_bytes(0, SIZE));
}

TEST_F(HttpClientTest, BlockingStreamReportsABodyThatBrokeOff) {
    site.add_generated("/big", 100000, testing::pattern_body());
    site.drop_after(40000);
    auto stream = client->open_blocking(get("/big"));
    ASSERT_TRUE(stream);
    std::size_t received = 0;
    for (;;) {
        auto piece = stream->read_some();
        if (!piece) {
            EXPECT_EQ(piece.error().kind, HttpFailure::BrokeOff);
            break;
        }
        // Every piece before the error is non-empty: an empty piece would mean the body ended
        // whole.
        ASSERT_FALSE(piece->empty()) << "the body must not look complete";
        received += piece->size();
    }
    EXPECT_EQ(received, 40000u);

    // Port 1 on loopback, where the test expects nothing to listen, so the stream fails before any
    // head.
    auto refused = client->open_blocking({"GET", "http://127.0.0.1:1/", {}, {}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpFailure::NoAnswer);
}

// Waits for a transfer's end without ever hanging the test.
// An answer that a callback may still give after the test gave up waiting for it (a failed assertion ended
// the test early): the callback shares it, so it never writes to a promise that is gone.
template <class T> struct Later {
    // Each setter copies this shared_ptr, so the promise lives as long as any callback holding
    // one, even after the test has returned.
    std::shared_ptr<std::promise<T>> promise = std::make_shared<std::promise<T>>();
    std::future<T> future = promise->get_future();
    // A promise can be set only once, so one setter serves exactly one transfer's single end.
    auto setter() const {
        return [p = promise](T value) { p->set_value(std::move(value)); };
    }
};

// Returns nullopt on time-out and leaves the future valid; otherwise get() consumes it.
template <class T> std::optional<T> within(std::future<T>& future, std::chrono::seconds limit) {
    if (future.wait_for(limit) != std::future_status::ready)
        return std::nullopt;
    return future.get();
}

TEST_F(HttpClientTest, ALookupThatHangsHoldsNoOtherTransferNorTheShutdown) {
    site.add_static("/quick", "quick");
    // Declared before the held look-ups, so that it is waited for only after they are let go.
    std::future<void> shut_down;
    testing::HeldLookups held;

    Later<HttpResult<void>> ended;
    auto& ended_future = ended.future;
    // The look-up of this host is held, so the transfer stays in name resolution and never
    // connects.
    auto handle = client->start({"GET", "http://" + std::string(testing::HELD_LOOKUP_HOST) + ":1/x", {}, {}},
                                {nullptr, nullptr, ended.setter()});
    ASSERT_TRUE(held.wait_for_waiting(1)) << "the host name was never looked up";
    handle.cancel();
    auto end = within(ended_future, std::chrono::seconds(10));
    // The end arrived while the look-up still hung, so cancel did not wait for it.
    ASSERT_TRUE(end) << "the cancel waited for the look-up";
    ASSERT_FALSE(*end);
    EXPECT_EQ(end->error().kind, HttpFailure::Cancelled);

    // Another transfer, and then the whole client's end, while the look-up still hangs.
    Later<HttpResult<HttpResponse>> other;
    auto& other_future = other.future;
    client->fetch(get("/quick"), other.setter());
    auto answer = within(other_future, std::chrono::seconds(10));
    // A quick request to the site finishes while the other look-up is held.
    ASSERT_TRUE(answer) << "another transfer waited for the look-up";
    ASSERT_TRUE(*answer) << (*answer).error().message;
    EXPECT_EQ((*answer)->body, "quick");

    client->start({"GET", "http://" + std::string(testing::HELD_LOOKUP_HOST) + ":1/y", {}, {}}, {});
    ASSERT_TRUE(held.wait_for_waiting(2)) << "the second host name was never looked up";
    // Runs on its own thread so the test can bound the wait. A future from std::async blocks in
    // its destructor, which is why shut_down is declared before held.
    shut_down = std::async(std::launch::async, [c = client] { c->shutdown(); });
    EXPECT_EQ(shut_down.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the shutdown waited for the look-up";
    // Both look-ups still hang, so the shutdown finished without waiting for either.
    EXPECT_EQ(held.waiting(), 2u);
}

TEST_F(HttpClientTest, AnExceptionInACallbackFailsItsTransferWithItsText) {
    site.add_handler("/login", [](FakeRequest const&) {
        FakeResponse response;
        response.headers = {{"Set-Cookie", "a=1"}};
        response.body = "body";
        return response;
    });
    // The returned lambda takes any arguments and returns Flow, so the same helper fits both
    // on_head and on_chunk.
    auto const throws = [](char const* text) {
        return [text](auto&&...) -> Flow { throw std::runtime_error(text); };
    };
    struct Case {
        char const* name;
        bool store_throws;
        bool header_throws;
        StreamHandlers handlers;
        HttpFailure kind;
        char const* text;
    };
    // The Cookie header is asked for before the request is sent, so its exception ends in
    // NoAnswer. Storing cookies and the head and chunk handlers fail after the head arrived, so
    // theirs end in BrokeOff. Each case expects the exception's text as the message.
    Case cases[] = {
        {"storing cookies", true, false, {}, HttpFailure::BrokeOff, "the store is full"},
        {"the Cookie header", false, true, {}, HttpFailure::NoAnswer, "the store is locked"},
        {"the head's handler",
         false,
         false,
         {throws("no head"), nullptr, nullptr},
         HttpFailure::BrokeOff,
         "no head"},
        {"a piece's handler",
         false,
         false,
         {nullptr, throws("no piece"), nullptr},
         HttpFailure::BrokeOff,
         "no piece"},
    };
    // Not const, because each case's handlers are moved into start.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        cookies->set_throwing(c.store_throws, c.header_throws);
        Later<HttpResult<void>> ended;
        auto& ended_future = ended.future;
        // on_end is added to the case's handlers before they are moved, so every case reports
        // through a bounded future.
        c.handlers.on_end = ended.setter();
        client->start(get("/login"), std::move(c.handlers));
        auto end = within(ended_future, std::chrono::seconds(10));
        ASSERT_TRUE(end) << "the transfer never ended";
        ASSERT_FALSE(*end);
        EXPECT_EQ(end->error().kind, c.kind);
        EXPECT_EQ(end->error().message, c.text);
    }
    // With the store behaving again, a plain fetch shows the I/O thread survived every exception.
    cookies->set_throwing(false, false);
    EXPECT_TRUE(client->fetch_blocking(get("/login"))) << "the client's thread goes on";
    EXPECT_EQ(client->in_flight_for_testing(), 0u);
}

TEST_F(HttpClientTest, ALowSpeedLimitEndsABodyThatStalls) {
    site.add_generated("/big", 1 << 20, testing::pattern_body());
    site.stall_bodies();
    auto request = get("/big");
    // Fewer than 1 byte per second, sustained for 1 second, ends the transfer, so a body held by
    // the site fails.
    request.low_speed_bytes = 1;
    request.low_speed_time = std::chrono::seconds(1);
    Later<HttpResult<HttpResponse>> done;
    auto& done_future = done.future;
    client->fetch(request, done.setter());
    auto answer = within(done_future, std::chrono::seconds(20));
    // Released before the assertions, so a failing check does not leave the site holding bodies.
    site.release_bodies();
    ASSERT_TRUE(answer) << "the stalled body never ended";
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().kind, HttpFailure::BrokeOff);
}

TEST(HttpClientTls, TrustsTheSystemStoreAndTheExtraCaFileOnly) {
    // A loopback TLS identity whose certificate no system authority signed.
    auto identity = testing::make_loopback_tls_identity();
    FakeSite secure(FakeSite::Options{0, identity});
    secure.add_static("/s", "secure");
    // The port in the file name keeps concurrent test runs from writing the same file.
    auto ca_file =
        std::filesystem::temp_directory_path() / ("net-test-ca-" + std::to_string(secure.port()) + ".pem");
    // The temporary ofstream is flushed and closed at the end of the statement, before the client
    // reads the file.
    std::ofstream(ca_file) << identity.certificate_pem;
    ASSERT_TRUE(secure.url().starts_with("https://"));

    HttpClient::Options trusting;
    trusting.user_agent = "Quorvel-Test/1.0";
    trusting.extra_ca_file = ca_file;
    // The extra CA file is trusted besides the system store, so this client accepts the site's
    // certificate.
    auto with_ca = HttpClient::create(std::move(trusting));
    ASSERT_TRUE(with_ca);
    auto ok = (*with_ca)->fetch_blocking({"GET", secure.url() + "/s", {}, {}});
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->body, "secure");

    // A certificate that no trusted authority signed is no answer at all.
    HttpClient::Options plain;
    plain.user_agent = "Quorvel-Test/1.0";
    auto without_ca = HttpClient::create(std::move(plain));
    ASSERT_TRUE(without_ca);
    // A client without the extra file rejects the certificate during the handshake, which counts
    // as no answer.
    auto refused = (*without_ca)->fetch_blocking({"GET", secure.url() + "/s", {}, {}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpFailure::NoAnswer);
    // Only the trusting client's request reached the site; the refused handshake delivered none.
    EXPECT_EQ(secure.request_count(), 1u);
    // The error_code overload of remove keeps the cleanup from throwing if the file is already
    // gone.
    std::error_code ec;
    std::filesystem::remove(ca_file, ec);
}

} // namespace
} // namespace quorvel::net
