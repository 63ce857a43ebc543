/*
 * Tests the coroutine wrappers `fetch_async` and `open_async` over an `HttpClient`, using a fake
 * site that serves a 300000-byte patterned body with an ETag. Each test runs its coroutine on a
 * private `io_context` through `run`. The tests check three things: that whole answers arrive and
 * that refusals and broken-off answers are told apart, that a read which loses a race is withdrawn
 * without losing bytes, and that dropping a stream lets the client's in-flight count return to
 * zero.
 */
#include "net/http_awaitable.hpp"

#include "testing/fake_site.hpp"

#include <gtest/gtest.h>

namespace quorvel::net {
namespace {

using namespace asio::experimental::awaitable_operators;

class HttpAwaitableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        HttpClient::Options options;
        options.user_agent = "Quorvel-Test/1.0";
        auto made = HttpClient::create(std::move(options));
        ASSERT_TRUE(made);
        client = *made;
        // All three tests fetch this path: 300000 bytes of the pattern body with the ETag "e".
        site.add_generated("/big", 300000, testing::pattern_body(), {}, "\"e\"");
    }

    // Runs a coroutine to its end on a context of the test's own.
    template <class F> void run(F body) {
        asio::io_context io;
        bool finished = false;
        // Rethrowing inside the completion handler makes the exception leave `io.run()`, so a
        // coroutine that throws fails the test instead of vanishing.
        asio::co_spawn(io, body(), [&](std::exception_ptr e) {
            finished = true;
            if (e)
                std::rethrow_exception(e);
        });
        io.run();
        // If this is false, `io.run()` ran out of work while the coroutine was still suspended on
        // something that never completed.
        EXPECT_TRUE(finished);
    }

    HttpRequest get(std::string path) { return HttpRequest{"GET", site.url() + path, {}, {}}; }

    testing::FakeSite site;
    std::shared_ptr<HttpClient> client;
};

TEST_F(HttpAwaitableTest, FetchesWholeAnswersAndTellsFailuresApart) {
    run([&]() -> asio::awaitable<void> {
        auto whole = co_await fetch_async(*client, get("/big"));
        EXPECT_TRUE(whole && whole->status == 200 && whole->body == testing::pattern_bytes(0, 300000));

        // Port 1 on loopback is expected to have no listener, so no head ever arrives and the
        // failure must be NoAnswer.
        HttpRequest nowhere{"GET", "http://127.0.0.1:1/", {}, {}};
        auto refused = co_await fetch_async(*client, nowhere);
        EXPECT_TRUE(!refused && refused.error().kind == HttpFailure::NoAnswer);

        site.drop_after(1000);
        auto broke = co_await fetch_async(*client, get("/big"));
        // The site cuts the transfer partway through, and the test expects BrokeOff, the kind kept
        // apart from NoAnswer.
        EXPECT_TRUE(!broke && broke.error().kind == HttpFailure::BrokeOff);
    });
}

TEST_F(HttpAwaitableTest, AWaitThatLosesARaceIsCancelledAndTheStreamGoesOn) {
    // Called before the coroutine starts, so the head can arrive while every body byte is held
    // back.
    site.stall_bodies();
    run([&]() -> asio::awaitable<void> {
        auto stream = co_await open_async(*client, get("/big"));
        EXPECT_TRUE(stream);
        if (!stream)
            co_return;
        EXPECT_EQ(stream->head().etag(), "\"e\"");

        // The body is held back, so the timer wins and the read is withdrawn.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(30));
        auto raced = co_await (stream->read_some() || timer.async_wait(asio::use_awaitable));
        // Index 1 is the timer's side of the variant that `||` yields.
        EXPECT_EQ(raced.index(), 1u);

        site.release_bodies();
        std::string body;
        for (;;) {
            auto piece = co_await stream->read_some();
            EXPECT_TRUE(piece);
            // An empty piece marks the end of the body, and an error also ends the loop.
            if (!piece || piece->empty())
                break;
            body += *piece;
        }
        // Getting all 300000 bytes shows the withdrawn read consumed none of them.
        EXPECT_TRUE(body == testing::pattern_bytes(0, 300000));
    });
}

TEST_F(HttpAwaitableTest, DroppingAStreamCancelsItsTransfer) {
    site.stall_bodies();
    run([&]() -> asio::awaitable<void> {
        {
            auto stream = co_await open_async(*client, get("/big"));
            EXPECT_TRUE(stream);
        }
        // Cancelling is asynchronous: wait for the I/O thread to let go of the transfer.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // Polls at most 500 times at 2 ms each, about one second, and stops early once nothing is
        // in flight.
        for (int i = 0; i < 500 && client->in_flight_for_testing() != 0; ++i) {
            timer.expires_after(std::chrono::milliseconds(2));
            co_await timer.async_wait(asio::use_awaitable);
        }
        EXPECT_EQ(client->in_flight_for_testing(), 0u);
    });
}

} // namespace
} // namespace quorvel::net
