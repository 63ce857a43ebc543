#pragma once

// The state behind a pulled answer (the blocking stream and the coroutine stream): the I/O thread pushes the
// head, body pieces and the end into it; one reader takes them out. The body buffer is bounded: a piece that
// would overflow it pauses the transfer until the reader has taken what is there. The body is handed over in
// batches (`PullBatching`): the reader takes it, and is woken for it, only once a batch is ready. Any thread.

#include "net/http_client.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel::net::detail {

struct PullState {
    explicit PullState(PullBatching batching)
        : m_limit(batching.limit), m_wake_at(std::max<std::size_t>(batching.wake_at, 1)),
          m_wake_after(batching.wake_after) {}

    // Reader side. Each gives the outcome when it is there; otherwise it keeps `waiter` (replacing an older
    // one) and calls it once, on the I/O thread, after the next change, and gives nothing.
    std::optional<HttpResult<HttpHead>> head_or_wait(std::function<void()> waiter);
    std::optional<HttpResult<std::string>> read_or_wait(std::function<void()> waiter);
    void drop_waiter();

    // The same, waiting on this thread.
    HttpResult<HttpHead> wait_head();
    HttpResult<std::string> wait_read();
    // Like `wait_read`, giving the piece in `piece` (empty at the end) and keeping `piece`'s old storage for
    // the batches to come, so that a long transfer reuses its buffers instead of allocating one per batch.
    HttpResult<void> wait_read_into(std::string& piece);

    HttpHead const& head() const { return *m_head_copy; } // valid once the head was given to the reader
    void cancel() { m_transfer.cancel(); }

    // Producer side, on the I/O thread.
    Flow push_head(HttpHead const& head);
    Flow push_chunk(std::string_view chunk);
    void push_end(HttpResult<void> end);

    TransferHandle m_transfer;

  private:
    std::optional<HttpResult<HttpHead>> take_head_locked();
    std::optional<HttpResult<std::string>> take_body_locked(bool& resume, std::string* spent = nullptr);
    std::function<void()> changed_locked();
    void wait_locked(std::unique_lock<std::mutex>& lock);
    bool batch_ready_locked() const;

    std::size_t const m_limit;
    std::size_t const m_wake_at;
    std::chrono::milliseconds const m_wake_after;
    std::chrono::steady_clock::time_point m_first_buffered; // when the buffer last stopped being empty
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::optional<HttpHead> m_head;
    std::optional<HttpHead> m_head_copy;
    std::string m_buffer;
    bool m_paused = false;
    std::optional<HttpResult<void>> m_end;
    std::function<void()> m_waiter;
};

} // namespace quorvel::net::detail
