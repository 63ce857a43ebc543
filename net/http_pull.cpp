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

std::optional<HttpResult<std::string>> PullState::take_body_locked(bool& resume) {
    if (!m_buffer.empty()) {
        std::string out;
        out.swap(m_buffer);
        resume = m_paused;
        m_paused = false;
        return out;
    }
    if (m_end) {
        if (*m_end)
            return std::string();
        return HttpResult<std::string>(unexpected(m_end->error()));
    }
    return std::nullopt;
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
            m_cv.wait(lock);
    }
    if (resume)
        m_transfer.resume();
    return std::move(*out);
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
    {
        std::lock_guard lock(m_mutex);
        // One piece is always taken into an empty buffer, however large, so that a transfer never waits for a
        // reader that has nothing to read.
        if (!m_buffer.empty() && m_buffer.size() + chunk.size() > m_limit) {
            m_paused = true;
            return Flow::Pause;
        }
        m_buffer.append(chunk);
        waiter = changed_locked();
    }
    if (waiter)
        waiter();
    return Flow::Continue;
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
