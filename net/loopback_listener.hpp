#pragma once

// A TCP listener on 127.0.0.1 with a port the system chooses, for a browser that comes back to this program
// (the sign-in callback): wait a bounded time for one connection, or serve every connection concurrently;
// read what each sent once, with a bound; write an answer. Includes Asio: only for .cpp files.
//
// Used on one executor at a time; give it a strand when the run time has several workers. Copies share the
// listener; connections being served keep what they need alive after the last copy goes.

#include "base/result.hpp"
#include "runtime/asio.hpp"

#include <asio/experimental/as_tuple.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quorvel::net {

class LoopbackListener {
  public:
    using Socket = std::shared_ptr<asio::ip::tcp::socket>;

    // Binds 127.0.0.1:0. Fails with the system's error text.
    static Result<LoopbackListener> open(asio::any_io_executor executor);

    std::uint16_t port() const { return m_shared->port; }

    // The next connection, or nothing when none came within `wait` or accepting failed.
    asio::awaitable<std::optional<asio::ip::tcp::socket>> accept_for(std::chrono::milliseconds wait);

    // Accepts connections until close(), starting `serve` for each one as a coroutine of its own on the
    // listener's executor, so that a slow or silent connection delays no other. Ends once the listener is
    // closed. At most one at a time.
    asio::awaitable<void> accept_each(std::function<asio::awaitable<void>(Socket)> serve);

    // One read of at most `limit` bytes within `wait`; empty on a time-out, an error or a closed connection.
    static asio::awaitable<std::string> read_once(asio::ip::tcp::socket& socket, std::size_t limit,
                                                  std::chrono::milliseconds wait);

    // Writes all of `answer`, then shuts the connection down and closes it. Errors are ignored: the peer may
    // have gone.
    static asio::awaitable<void> answer_and_close(asio::ip::tcp::socket& socket, std::string_view answer);

    // Stops accepting and closes every connection accept_each is still serving; their reads end empty.
    void close();

    std::size_t serving_for_testing() const { return m_shared->serving.size(); }

  private:
    struct Shared {
        Shared(asio::ip::tcp::acceptor a, std::uint16_t p) : acceptor(std::move(a)), port(p) {}
        asio::ip::tcp::acceptor acceptor;
        std::uint16_t port = 0;
        bool closed = false;
        std::set<Socket> serving;
    };
    explicit LoopbackListener(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
    std::shared_ptr<Shared> m_shared;
};

} // namespace quorvel::net
