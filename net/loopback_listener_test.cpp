#include "net/loopback_listener.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel::net {
namespace {

using asio::ip::tcp;

TEST(LoopbackListener, AcceptsOneConnectionReadsItOnceAndAnswers) {
    asio::io_context io;
    auto listener = LoopbackListener::open(io.get_executor());
    ASSERT_TRUE(listener) << listener.error().message();
    ASSERT_NE(listener->port(), 0);

    std::string seen;
    std::string answered;
    bool idle_gave_nothing = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            idle_gave_nothing = !(co_await listener->accept_for(std::chrono::milliseconds(20))).has_value();

            // A browser that connects and sends its request line.
            tcp::socket browser(io);
            co_await browser.async_connect({asio::ip::address_v4::loopback(), listener->port()},
                                           asio::use_awaitable);
            std::string request = "GET /signed-in?code=a HTTP/1.1\r\nHost: x\r\n\r\n";
            co_await asio::async_write(browser, asio::buffer(request), asio::use_awaitable);

            auto connection = co_await listener->accept_for(std::chrono::seconds(5));
            EXPECT_TRUE(connection.has_value());
            if (!connection)
                co_return;
            seen = co_await LoopbackListener::read_once(*connection, 8192, std::chrono::seconds(5));
            co_await LoopbackListener::answer_and_close(*connection, "HTTP/1.1 200 OK\r\n\r\nhi");

            auto [ec, n] = co_await asio::async_read(browser, asio::dynamic_buffer(answered),
                                                     asio::experimental::as_tuple(asio::use_awaitable));
            EXPECT_EQ(ec, asio::error::eof);
            (void)n;

            // A connection that sends nothing gives an empty text once the wait is over.
            tcp::socket silent(io);
            co_await silent.async_connect({asio::ip::address_v4::loopback(), listener->port()},
                                          asio::use_awaitable);
            auto quiet = co_await listener->accept_for(std::chrono::seconds(5));
            EXPECT_TRUE(quiet.has_value());
            if (quiet) {
                auto text = co_await LoopbackListener::read_once(*quiet, 8192, std::chrono::milliseconds(20));
                EXPECT_EQ(text, "");
            }
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(idle_gave_nothing);
    EXPECT_EQ(seen, "GET /signed-in?code=a HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(answered, "HTTP/1.1 200 OK\r\n\r\nhi");
}

// Connections are served side by side: one that says nothing holds up neither the accepting of the next one
// nor its answer, and close() ends the silent one's read at once.
TEST(LoopbackListener, ServesConnectionsConcurrentlyAndCloseEndsThem) {
    asio::io_context io;
    auto listener = LoopbackListener::open(io.get_executor());
    ASSERT_TRUE(listener) << listener.error().message();

    std::vector<std::string> reads;
    std::string answered;
    // Kept open by the test until the end, so that only close() can end the listener's read of it.
    tcp::socket silent(io);
    asio::co_spawn(
        io, listener->accept_each([&](LoopbackListener::Socket connection) -> asio::awaitable<void> {
            auto text = co_await LoopbackListener::read_once(*connection, 8192, std::chrono::hours(1));
            reads.push_back(text);
            if (!text.empty())
                co_await LoopbackListener::answer_and_close(*connection, "echo " + text);
        }),
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await silent.async_connect({asio::ip::address_v4::loopback(), listener->port()},
                                          asio::use_awaitable);
            tcp::socket talker(io);
            co_await talker.async_connect({asio::ip::address_v4::loopback(), listener->port()},
                                          asio::use_awaitable);
            co_await asio::async_write(talker, asio::buffer(std::string("hello")), asio::use_awaitable);
            auto [ec, n] = co_await asio::async_read(talker, asio::dynamic_buffer(answered),
                                                     asio::experimental::as_tuple(asio::use_awaitable));
            (void)ec;
            (void)n;
            EXPECT_EQ(listener->serving_for_testing(), 1u); // the silent one, still waiting
            listener->close();
        },
        asio::detached);
    // Without concurrent serving the talker would wait behind the silent one's hour-long read.
    io.run_for(std::chrono::seconds(20));
    EXPECT_EQ(answered, "echo hello");
    EXPECT_EQ(reads, (std::vector<std::string>{"hello", ""}));
    EXPECT_EQ(listener->serving_for_testing(), 0u);
}

} // namespace
} // namespace quorvel::net
