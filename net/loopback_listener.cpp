/*
 * Runs a TCP listener on the loopback address at a port the system picks, and hands over its
 * connections in one of two ways: one at a time within a time limit, or to a serving coroutine per
 * connection. Every copy of LoopbackListener points at one Shared record that holds the acceptor,
 * the port, the closed flag and the set of sockets being served. accept_each and each spawned
 * server hold their own reference to that record, so it lives until the last of them ends. close()
 * sets the flag before it closes the acceptor and the served sockets, which is how the accept loop
 * and pending reads learn to stop.
 */
#include "net/loopback_listener.hpp"

#include <cstdio>
#include <exception>

namespace quorvel::net {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

Result<LoopbackListener> LoopbackListener::open(asio::any_io_executor executor) {
    tcp::acceptor acceptor(executor);
    asio::error_code ec;
    // Port 0 asks the system for a free port; the real one is read back from local_endpoint once
    // listening.
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    acceptor.open(endpoint.protocol(), ec);
    // Each step runs only while no earlier one failed, so `ec` ends up holding the first failure.
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    tcp::endpoint local;
    if (!ec)
        local = acceptor.local_endpoint(ec);
    if (ec)
        return fail(ec.message());
    return LoopbackListener(std::make_shared<Shared>(std::move(acceptor), local.port()));
}

asio::awaitable<std::optional<tcp::socket>> LoopbackListener::accept_for(std::chrono::milliseconds wait) {
    asio::steady_timer timer(m_shared->acceptor.get_executor(), wait);
    // The `||` operator waits for whichever finishes first and cancels the other. Index 0 is the
    // accept and index 1 the timer. as_tuple returns errors instead of throwing them.
    auto outcome =
        co_await (m_shared->acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable)) ||
                  timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (outcome.index() != 0)
        co_return std::nullopt;
    auto [ec, socket] = std::move(std::get<0>(outcome));
    if (ec)
        co_return std::nullopt;
    co_return std::move(socket);
}

asio::awaitable<void> LoopbackListener::accept_each(std::function<asio::awaitable<void>(Socket)> serve) {
    // This copy of the pointer keeps Shared alive for the whole loop, even after every listener
    // copy is gone.
    auto const shared = m_shared;
    auto const executor = shared->acceptor.get_executor();
    while (!shared->closed) {
        auto [ec, accepted] =
            co_await shared->acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
        // close() may have run while the accept waited, so a socket accepted at that moment is
        // dropped.
        if (shared->closed)
            break;
        if (ec) {
            // Closing the acceptor completes the pending accept with operation_aborted.
            if (ec == asio::error::operation_aborted || !shared->acceptor.is_open())
                break;
            // Out of descriptors or a connection reset before it was taken: try again shortly rather than
            // spin.
            asio::steady_timer pause(executor, std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            continue;
        }
        auto socket = std::make_shared<tcp::socket>(std::move(accepted));
        shared->serving.insert(socket);
        // The coroutine lambda captures nothing and takes everything as parameters. Parameters are
        // copied into the coroutine frame, while the lambda object itself ends with this
        // statement.
        asio::co_spawn(
            executor,
            [](std::shared_ptr<Shared> owner, Socket connection,
               std::function<asio::awaitable<void>(Socket)> body) -> asio::awaitable<void> {
                try {
                    // Made in a statement of its own: g++ 12 destroys temporaries of a co_await expression
                    // twice.
                    auto served = body(connection);
                    co_await std::move(served);
                } catch (std::exception const& e) {
                    std::fprintf(stderr, "A loopback connection ended with an exception: %s\n", e.what());
                }
                // This runs after a normal end and after a caught exception alike, so `serving`
                // holds only connections still in progress.
                owner->serving.erase(connection);
            }(shared, socket, serve),
            asio::detached);
    }
}

asio::awaitable<std::string> LoopbackListener::read_once(tcp::socket& socket, std::size_t limit,
                                                         std::chrono::milliseconds wait) {
    // The buffer is sized to `limit`, so one read_some can't return more, and it is cut to the
    // bytes received below.
    std::string buffer(limit, '\0');
    asio::steady_timer timer(socket.get_executor(), wait);
    auto outcome = co_await (
        socket.async_read_some(asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable)) ||
        timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (outcome.index() != 0)
        co_return std::string();
    auto [ec, n] = std::get<0>(outcome);
    if (ec)
        co_return std::string();
    buffer.resize(n);
    co_return buffer;
}

asio::awaitable<void> LoopbackListener::answer_and_close(tcp::socket& socket, std::string_view answer) {
    co_await asio::async_write(socket, asio::buffer(answer.data(), answer.size()),
                               asio::experimental::as_tuple(asio::use_awaitable));
    asio::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

void LoopbackListener::close() {
    asio::error_code ignored;
    m_shared->closed = true;
    // Closing the acceptor makes the accept pending in accept_each end with an error.
    m_shared->acceptor.close(ignored);
    // Entries leave the set later, when each serving coroutine resumes after its read fails, not
    // during this loop.
    for (auto const& socket : m_shared->serving)
        socket->close(ignored);
}

} // namespace quorvel::net
