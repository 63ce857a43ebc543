#include "net/http_pull.hpp"

namespace quorvel::net::detail {

std::optional<HttpResult<HttpHead>> PullState::take_head_locked() {
    if (m_head) {
        m_head_copy = m_head;
        return *m_head;
    }
    if (m_end) {
        if (*m_end) // an end without a head cannot succeed; keep the reader from waiting for ever
            return HttpResult<HttpHead>(unexpected(HttpError{HttpFailure::NoAnswer, "No answer arrived"}));
        return HttpResult<HttpHead>(unexpected(m_end->error()));
    }
    return std::nullopt;
}

bool PullState::batch_ready_locked() const {
    if (m_buffer.empty())
        return false;
    // A paused transfer waits for the reader, and after the end nothing more comes: what is there is a batch.
    if (m_buffer.size() >= m_wake_at || m_paused || m_end)
        return true;
    return m_wake_after.count() > 0 && std::chrono::steady_clock::now() - m_first_buffered >= m_wake_after;
}

std::optional<HttpResult<std::string>> PullState::take_body_locked(bool& resume, std::string* spent) {
    if (batch_ready_locked()) {
        std::string out;
        if (spent) {
            spent->clear();
            out.swap(*spent);
        }
        out.swap(m_buffer);
        resume = m_paused;
        m_paused = false;
        return out;
    }
    if (m_end && m_buffer.empty()) {
        if (*m_end)
            return std::string();
        return HttpResult<std::string>(unexpected(m_end->error()));
    }
    return std::nullopt;
}

void PullState::wait_locked(std::unique_lock<std::mutex>& lock) {
    // A part of a batch is due once its first byte has waited its interval, whether or not more arrives.
    if (!m_buffer.empty() && m_wake_after.count() > 0)
        m_cv.wait_until(lock, m_first_buffered + m_wake_after);
    else
        m_cv.wait(lock);
}

std::function<void()> PullState::changed_locked() {
    m_cv.notify_all();
    return std::exchange(m_waiter, nullptr);
}

std::optional<HttpResult<HttpHead>> PullState::head_or_wait(std::function<void()> waiter) {
    std::lock_guard lock(m_mutex);
    auto head = take_head_locked();
    if (!head)
        m_waiter = std::move(waiter);
    return head;
}

std::optional<HttpResult<std::string>> PullState::read_or_wait(std::function<void()> waiter) {
    bool resume = false;
    std::optional<HttpResult<std::string>> out;
    {
        std::lock_guard lock(m_mutex);
        out = take_body_locked(resume);
        if (!out)
            m_waiter = std::move(waiter);
    }
    if (resume)
        m_transfer.resume();
    return out;
}

void PullState::drop_waiter() {
    std::function<void()> dropped;
    std::lock_guard lock(m_mutex);
    dropped = std::exchange(m_waiter, nullptr);
}

HttpResult<HttpHead> PullState::wait_head() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (auto head = take_head_locked())
            return std::move(*head);
        m_cv.wait(lock);
    }
}

HttpResult<std::string> PullState::wait_read() {
    bool resume = false;
    std::optional<HttpResult<std::string>> out;
    {
        std::unique_lock lock(m_mutex);
        while (!(out = take_body_locked(resume)))
            wait_locked(lock);
    }
    if (resume)
        m_transfer.resume();
    return std::move(*out);
}

HttpResult<void> PullState::wait_read_into(std::string& piece) {
    bool resume = false;
    std::optional<HttpResult<std::string>> out;
    {
        std::unique_lock lock(m_mutex);
        while (!(out = take_body_locked(resume, &piece)))
            wait_locked(lock);
    }
    if (resume)
        m_transfer.resume();
    if (!*out)
        return unexpected(std::move(*out).error());
    piece = std::move(**out);
    return {};
}

Flow PullState::push_head(HttpHead const& head) {
    std::function<void()> waiter;
    {
        std::lock_guard lock(m_mutex);
        m_head = head;
        waiter = changed_locked();
    }
    if (waiter)
        waiter();
    return Flow::Continue;
}

Flow PullState::push_chunk(std::string_view chunk) {
    std::function<void()> waiter;
    Flow flow = Flow::Continue;
    {
        std::lock_guard lock(m_mutex);
        // One piece is always taken into an empty buffer, however large, so that a transfer never waits for a
        // reader that has nothing to read.
        if (!m_buffer.empty() && m_buffer.size() + chunk.size() > m_limit) {
            m_paused = true;
            flow = Flow::Pause;
        } else {
            if (m_buffer.empty() && m_wake_at > 1) {
                if (m_wake_after.count() > 0) {
                    m_first_buffered = std::chrono::steady_clock::now();
                    // A blocking reader waits from now on only until this part is due.
                    m_cv.notify_all();
                }
                // A batch is gathered in one allocation rather than grown piece by piece.
                m_buffer.reserve(std::max(m_limit, chunk.size()));
            }
            m_buffer.append(chunk);
        }
        // A pause makes what is buffered a batch: the reader may be waiting for one that can now never fill.
        if (batch_ready_locked())
            waiter = changed_locked();
    }
    if (waiter)
        waiter();
    return flow;
}

void PullState::push_end(HttpResult<void> end) {
    std::function<void()> waiter;
    {
        std::lock_guard lock(m_mutex);
        m_end = std::move(end);
        waiter = changed_locked();
    }
    if (waiter)
        waiter();
}

} // namespace quorvel::net::detail
