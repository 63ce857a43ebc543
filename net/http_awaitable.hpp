#pragma once

// The HTTP client for Asio coroutines: the whole answer, or a stream whose body is read piece by piece. Every
// wait takes part in Asio's per-operation cancellation, so it can race another wait
// (`co_await (stream.read_some() || wake.wait())`); a cancelled wait gives a Cancelled error and leaves the
// stream usable. Includes Asio: only for .cpp files. A stream belongs to one coroutine at a time.

#include "net/http_client.hpp"
#include "net/http_pull.hpp"
#include "runtime/asio.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace quorvel::net {

namespace detail {

// One pending wait on a pulled answer: `Try` gives the outcome or keeps a waiter; the outcome is handed to
// the coroutine's executor once, whether it came from the transfer or from a cancellation.
template <class Value, class Try, class Handler>
struct PullOp : std::enable_shared_from_this<PullOp<Value, Try, Handler>> {
    using Executor = asio::associated_executor_t<Handler, asio::system_executor>;

    PullOp(std::shared_ptr<PullState> s, Try t, Handler h)
        : state(std::move(s)), attempt(std::move(t)), handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                            asio::execution::outstanding_work.tracked)) {}

    void begin() {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.assign([self = this->shared_from_this()](asio::cancellation_type) {
                std::lock_guard lock(self->mutex);
                if (self->done)
                    return;
                self->state->drop_waiter();
                self->complete_locked(HttpResult<Value>(
                    unexpected(HttpError{HttpFailure::Cancelled, "The wait was cancelled"})));
            });
        }
        poll();
    }

    // Taking the outcome and completing happen under one lock, so that a cancellation arriving meanwhile can
    // never make a taken body piece vanish.
    void poll() {
        std::lock_guard lock(mutex);
        if (done)
            return;
        auto outcome = attempt(*state, [self = this->shared_from_this()] { self->poll(); });
        if (outcome)
            complete_locked(std::move(*outcome));
    }

    void complete_locked(HttpResult<Value> outcome) {
        done = true;
        // The work guard is let go only after `post` has returned, so that the coroutine's context cannot run
        // out of work and be destroyed while this thread is still inside `post`.
        auto keep_running = std::move(work);
        auto executor = asio::get_associated_executor(handler, asio::system_executor());
        asio::post(executor, [self = this->shared_from_this(), outcome = std::move(outcome)]() mutable {
            auto h = std::move(self->handler);
            std::move(h)(std::move(outcome));
        });
    }

    std::shared_ptr<PullState> state;
    Try attempt;
    Handler handler;
    std::decay_t<decltype(asio::prefer(std::declval<Executor>(), asio::execution::outstanding_work.tracked))>
        work;
    std::mutex mutex;
    bool done = false;
};

template <class Value, class Try, class Token>
auto async_pull(std::shared_ptr<PullState> state, Try attempt, Token&& token) {
    return asio::async_initiate<Token, void(HttpResult<Value>)>(
        [](auto handler, std::shared_ptr<PullState> s, Try t) {
            using Op = PullOp<Value, Try, decltype(handler)>;
            std::make_shared<Op>(std::move(s), std::move(t), std::move(handler))->begin();
        },
        token, std::move(state), std::move(attempt));
}

inline auto head_attempt() {
    return [](PullState& s, std::function<void()> waiter) { return s.head_or_wait(std::move(waiter)); };
}
inline auto read_attempt() {
    return [](PullState& s, std::function<void()> waiter) { return s.read_or_wait(std::move(waiter)); };
}

} // namespace detail

// A streamed answer read by a coroutine. Destroying it cancels a transfer still running.
class AsyncStream {
  public:
    explicit AsyncStream(std::shared_ptr<detail::PullState> state) : m_state(std::move(state)) {}
    AsyncStream(AsyncStream&&) noexcept = default;
    AsyncStream& operator=(AsyncStream&& other) noexcept {
        if (this != &other) {
            cancel();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~AsyncStream() { cancel(); }

    HttpHead const& head() const { return m_state->head(); }

    // What has arrived since the last call (at least one byte); an empty string once the body ended whole.
    template <class Token = asio::use_awaitable_t<>> auto read_some(Token&& token = {}) {
        return detail::async_pull<std::string>(m_state, detail::read_attempt(), std::forward<Token>(token));
    }

    // The same piece, given in `piece` (empty once the body ended whole), waiting for it on this thread: for
    // a blocking-pool step that the stream's coroutine awaits. `piece`'s old storage goes back to the stream
    // for later pieces. `cancel` from another thread ends the wait.
    HttpResult<void> read_some_blocking(std::string& piece) { return m_state->wait_read_into(piece); }

    void cancel() {
        if (m_state)
            m_state->cancel();
    }
    // What cancels the transfer from any thread, also once the stream is gone.
    TransferHandle transfer() const { return m_state->m_transfer; }

  private:
    std::shared_ptr<detail::PullState> m_state;
};

namespace detail {

inline asio::awaitable<HttpResult<AsyncStream>> await_head(std::shared_ptr<PullState> state) {
    AsyncStream stream(state);
    auto head = co_await async_pull<HttpHead>(state, head_attempt(), asio::use_awaitable);
    if (!head)
        co_return unexpected(std::move(head).error());
    co_return std::move(stream);
}

inline asio::awaitable<HttpResult<HttpResponse>> await_whole(std::shared_ptr<PullState> state) {
    auto stream = co_await await_head(std::move(state));
    if (!stream)
        co_return unexpected(std::move(stream).error());
    HttpResponse response;
    static_cast<HttpHead&>(response) = stream->head();
    for (;;) {
        auto piece = co_await stream->read_some();
        if (!piece)
            co_return unexpected(std::move(piece).error());
        if (piece->empty())
            co_return response;
        response.body.append(*piece);
    }
}

} // namespace detail

// Sends the request at once and gives an awaitable for its head; the body comes in batches as asked.
//
// g++ 12 destroys a braced temporary written inside a co_await expression twice
// (`co_await fetch_async(client, {"GET", url, {}, {}})` frees memory it does not own): build the request as a
// named variable, or with a function that returns it, before the co_await.
inline asio::awaitable<HttpResult<AsyncStream>> open_async(HttpClient& client, HttpRequest request,
                                                           PullBatching batching = {}) {
    return detail::await_head(client.open_pull(std::move(request), batching));
}

// The head of a request already started with `HttpClient::open_pull`, whose transfer the caller may cancel
// meanwhile (`PullState::m_transfer`), for instance once nobody waits for the answer any more.
inline asio::awaitable<HttpResult<AsyncStream>> open_async(std::shared_ptr<detail::PullState> started) {
    return detail::await_head(std::move(started));
}

// Sends the request at once and gives an awaitable for the whole answer.
inline asio::awaitable<HttpResult<HttpResponse>> fetch_async(HttpClient& client, HttpRequest request) {
    return detail::await_whole(client.open_pull(std::move(request)));
}

} // namespace quorvel::net
