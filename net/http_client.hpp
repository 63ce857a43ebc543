#pragma once

// The one HTTP client the program reaches the site and the download server through.
//
// Built on libcurl's multi interface, driven by ONE I/O thread that the client owns: any number of requests
// are in flight at once without a thread each. Redirects are never followed (a 3xx is an answer), no time-out
// is set unless asked for, TLS is checked against the system's CA store, no Accept-Encoding is sent, and
// paths go out as given ("/../" and "%2e%2e" stay). Curl's cookie engine stays off: the cookie store, when
// there is one, gives each request's Cookie header and receives each answer's Set-Cookie values.
//
// Shared through std::shared_ptr; every method may be called from any thread. Handlers of `start` and the
// callback of `fetch` run on the I/O thread: they must be short and must never block (hand work elsewhere).
// `fetch_blocking` and `open_blocking` wait on the calling thread and must not be called on the I/O thread.
// No exception ever passes through curl: one thrown by a handler or by the cookie store ends its transfer,
// which then fails with the exception's text.

#include "base/result.hpp"
#include "net/cookie_store.hpp"
#include "net/http_types.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::net {

namespace detail {
struct Transfer;
struct PullState;
} // namespace detail

// What a streaming handler wants next.
enum class Flow {
    Continue,
    // Only from `on_chunk`: the chunk is NOT taken; the transfer waits until `TransferHandle::resume()` and
    // then hands the same chunk again. This is how a slow consumer keeps memory bounded.
    Pause,
    // Abort the transfer; `on_end` then reports Cancelled.
    Stop,
};

struct StreamHandlers {
    // The answer's head, once. Its Set-Cookie values have already gone to the cookie store.
    std::function<Flow(HttpHead const&)> on_head;
    // A piece of the body (never empty), in order.
    std::function<Flow(std::string_view)> on_chunk;
    // Exactly once, last: success when the whole body arrived, else why not.
    std::function<void(HttpResult<void>)> on_end;
};

// Controls one streamed transfer. Copies share the transfer; dropping every copy does not cancel it.
class TransferHandle {
  public:
    TransferHandle() = default;
    // Aborts the transfer; `on_end` reports Cancelled unless it has already run.
    void cancel() const;
    // Continues a transfer paused by `Flow::Pause`.
    void resume() const;

  private:
    friend class HttpClient;
    explicit TransferHandle(std::shared_ptr<detail::Transfer> t) : m_transfer(std::move(t)) {}
    std::shared_ptr<detail::Transfer> m_transfer;
};

// The text a transfer fails with (NoAnswer) when it waited in the queue too long and was never sent.
inline constexpr std::string_view QUEUE_TIMEOUT_TEXT = "No connection to the server came free in time";

// How long a queued transfer waits for its lane to move, and in all, by default.
inline constexpr std::chrono::milliseconds DEFAULT_QUEUE_STALL{5000};
inline constexpr std::chrono::milliseconds DEFAULT_QUEUE_LIMIT{60000};

// A streamed answer read from a thread that may block (a pool thread). The body is buffered up to a bound
// while the reader is slow; beyond it the transfer pauses. Destroying it cancels a transfer still running.
class BlockingStream {
  public:
    BlockingStream(BlockingStream&&) noexcept;
    BlockingStream& operator=(BlockingStream&&) noexcept;
    ~BlockingStream();

    HttpHead const& head() const;
    // The next piece of the body: what has arrived since the last call, at least one byte, waiting for it
    // when nothing has. An empty string means the body ended completely.
    HttpResult<std::string> read_some();
    void cancel();

  private:
    friend class HttpClient;
    explicit BlockingStream(std::shared_ptr<detail::PullState> state);
    std::shared_ptr<detail::PullState> m_state;
};

// How a pulled stream hands its body to its reader. By default the reader is woken for every piece that
// arrives and the transfer pauses once the client's `stream_buffer_limit` is buffered. A reader that moves
// bulk (a package written to disk) asks for big pieces instead, so that a fast transfer costs one wake-up per
// `wake_at` bytes rather than one per network read: the reader is woken once that much is buffered, when the
// oldest buffered byte has waited `wake_after` (a slow transfer still shows its progress), or at the end.
struct PullBatching {
    std::size_t limit = 0;   // bytes held before the transfer pauses; 0: the client's `stream_buffer_limit`
    std::size_t wake_at = 1; // bytes that wake the reader
    std::chrono::milliseconds wake_after{0};
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
  public:
    struct Options {
        std::string user_agent;
        std::shared_ptr<CookieStore> cookies;               // may be null: no cookies are sent or kept
        std::optional<std::filesystem::path> extra_ca_file; // trusted besides the system store (tests)
        // None by default; libcurl still gives up on a connection that is not made within 300 seconds.
        std::optional<std::chrono::milliseconds> connect_timeout;
        std::size_t stream_buffer_limit = 1 << 20; // bytes a pulled stream holds before pausing the transfer
        // Connections open at once. A transfer beyond them waits in the client's queue, holding no socket,
        // until one is free.
        std::size_t max_connections = 256;
        // Shares of the connections by lane (`HttpRequest::lane`), so that one kind of traffic (say a page's
        // requests that the server holds) can't keep another from the network: a transfer beyond its lane's
        // share waits in the queue, however many other lanes have free. A lane past the end of the list is
        // the last one. Empty: one lane of `max_connections`; otherwise the total is the sum of the shares.
        std::vector<std::size_t> lane_connections;
        // A queued transfer gives up (NoAnswer, never sent) once no transfer of its lane has moved (received
        // something or ended) for `queue_stall` since it was queued, or once it has waited `queue_limit`.
        std::chrono::milliseconds queue_stall = DEFAULT_QUEUE_STALL;
        std::chrono::milliseconds queue_limit = DEFAULT_QUEUE_LIMIT;
    };
    static Result<std::shared_ptr<HttpClient>> create(Options options);
    ~HttpClient(); // shuts down; never call it on the I/O thread

    // Cancels what is in flight (each ends Cancelled) and stops the I/O thread; later requests end Cancelled
    // at once. For the end of the process, so that no answer arrives after those who wait for it are gone.
    // Idempotent; never call it on the I/O thread.
    void shutdown();
    HttpClient(HttpClient const&) = delete;
    HttpClient& operator=(HttpClient const&) = delete;

    // Streams one request. The handlers run on the I/O thread.
    TransferHandle start(HttpRequest request, StreamHandlers handlers);

    // The whole answer, given to `done` on the I/O thread.
    void fetch(HttpRequest request, std::function<void(HttpResult<HttpResponse>)> done);

    // The whole answer, waiting for it on this thread.
    HttpResult<HttpResponse> fetch_blocking(HttpRequest request);

    // Waits for the head on this thread; the body is then read with `BlockingStream::read_some`.
    HttpResult<BlockingStream> open_blocking(HttpRequest request);

    // The low-level pulled stream behind `open_blocking` and the coroutine form (net/http_awaitable.hpp).
    std::shared_ptr<detail::PullState> open_pull(HttpRequest request, PullBatching batching = {});

    std::size_t in_flight_for_testing() const;
    // Transfers waiting in the queue for a connection of their lane.
    std::size_t queued_for_testing() const;

  private:
    struct Impl;
    explicit HttpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace quorvel::net
