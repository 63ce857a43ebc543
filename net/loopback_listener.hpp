#pragma once

// A TCP listener on 127.0.0.1 with a port the system chooses, for a browser that comes back to this program
// (the sign-in callback): wait a bounded time for one connection, read what it sent once, write an answer.
// Includes Asio: only for .cpp files. Used by one coroutine at a time.

#include "base/result.hpp"
#include "runtime/asio.hpp"

#include <asio/experimental/as_tuple.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::net {

class LoopbackListener {
  public:
    // Binds 127.0.0.1:0. Fails with the system's error text.
    static Result<LoopbackListener> open(asio::any_io_executor executor);

    std::uint16_t port() const { return m_port; }

    // The next connection, or nothing when none came within `wait` or accepting failed.
    asio::awaitable<std::optional<asio::ip::tcp::socket>> accept_for(std::chrono::milliseconds wait);

    // One read of at most `limit` bytes within `wait`; empty on a time-out, an error or a closed connection.
    static asio::awaitable<std::string> read_once(asio::ip::tcp::socket& socket, std::size_t limit,
                                                  std::chrono::milliseconds wait);

    // Writes all of `answer`, then shuts the connection down and closes it. Errors are ignored: the peer may
    // have gone.
    static asio::awaitable<void> answer_and_close(asio::ip::tcp::socket& socket, std::string_view answer);

    void close();

  private:
    LoopbackListener(asio::ip::tcp::acceptor acceptor, std::uint16_t port)
        : m_acceptor(std::move(acceptor)), m_port(port) {}
    asio::ip::tcp::acceptor m_acceptor;
    std::uint16_t m_port = 0;
};

} // namespace quorvel::net
