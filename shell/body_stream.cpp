/*
 * Connects one producer and one consumer of a byte body through a mutex-guarded shared state:
 * BodyFeed appends string pieces, BodyStream copies them out, and open_body_stream builds both
 * ends around one state. Neither side blocks while holding the mutex; each can instead park a
 * one-shot callback that the other side takes under the lock and calls after releasing it. write
 * never refuses for lack of room, so the window limits buffering only when the feeder calls
 * room_or_wait. Once ended, later writes are ignored; once the stream is destroyed, they are
 * refused.
 */
#include "shell/body_stream.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

namespace quorvel::shell {

namespace detail {

struct BodyStreamState {
    // A zero window is raised to 1, since with 0 room_or_wait would park the feeder even with
    // nothing buffered, and no read could ever wake it.
    BodyStreamState(std::optional<std::uint64_t> l, std::size_t w)
        : length(l), window(std::max<std::size_t>(w, 1)) {}

    std::optional<std::uint64_t> const length;
    std::size_t const window;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> pieces;
    std::size_t first_taken = 0; // bytes of pieces.front() already read
    std::size_t buffered = 0;
    bool ended = false;
    std::optional<std::string> error;
    bool reader_gone = false;
    std::function<void()> reader_waiter;
    std::function<void()> feeder_waiter;
    std::function<void()> gone_listener;
};

} // namespace detail

namespace {

void call(std::function<void()> waiter) {
    if (waiter)
        waiter();
}

} // namespace

// Later writes return false and room_or_wait stops parking. This stream's own waiter is only taken
// out and destroyed at return, never called.
BodyStream::~BodyStream() {
    std::function<void()> waiter;
    std::function<void()> gone;
    std::function<void()> own;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->reader_gone = true;
        m_state->pieces.clear();
        m_state->buffered = 0;
        own = std::exchange(m_state->reader_waiter, nullptr);
        waiter = std::exchange(m_state->feeder_waiter, nullptr);
        gone = std::exchange(m_state->gone_listener, nullptr);
    }
    call(std::move(waiter));
    call(std::move(gone));
}

std::optional<std::uint64_t> BodyStream::length() const {
    return m_state->length;
}

// Copies across as many front pieces as fit, and buffered bytes are delivered before end or
// failure is reported. If nothing can be delivered, the waiter replaces any earlier one and out
// stays default-constructed, which wait_read treats as Kind::waiting.
BodyRead BodyStream::read_or_wait(std::span<char> into, std::function<void()> waiter) {
    auto& s = *m_state;
    std::function<void()> feeder;
    BodyRead out;
    {
        std::lock_guard lock(s.mutex);
        if (!s.pieces.empty() && !into.empty()) {
            std::size_t copied = 0;
            while (copied < into.size() && !s.pieces.empty()) {
                auto const& front = s.pieces.front();
                std::size_t const n = std::min(into.size() - copied, front.size() - s.first_taken);
                std::memcpy(into.data() + copied, front.data() + s.first_taken, n);
                copied += n;
                s.first_taken += n;
                if (s.first_taken == front.size()) {
                    s.pieces.pop_front();
                    s.first_taken = 0;
                }
            }
            // The feeder is woken only when buffered crosses from at or over the window to below
            // it. Example: window 4 and 6 buffered, reading 3 leaves 3 and wakes it; a later read
            // from 3 wakes nothing.
            bool const was_full = s.buffered >= s.window;
            s.buffered -= copied;
            if (was_full && s.buffered < s.window)
                feeder = std::exchange(s.feeder_waiter, nullptr);
            out = {BodyRead::Kind::bytes, copied, {}};
        } else if (s.ended) {
            out = s.error ? BodyRead{BodyRead::Kind::failed, 0, *s.error}
                          : BodyRead{BodyRead::Kind::end, 0, {}};
        } else {
            s.reader_waiter = std::move(waiter);
        }
    }
    call(std::move(feeder));
    return out;
}

// The waiter may run on the feeder's thread before this thread starts waiting, so woken is set
// under the mutex and checked by the predicate, and no wakeup is lost. Each wake only means
// something changed, so the read is retried.
BodyRead BodyStream::wait_read(std::span<char> into) {
    for (;;) {
        bool woken = false;
        auto read = read_or_wait(into, [this, &woken] {
            std::lock_guard lock(m_state->mutex);
            woken = true;
            m_state->changed.notify_all();
        });
        if (read.kind != BodyRead::Kind::waiting)
            return read;
        std::unique_lock lock(m_state->mutex);
        m_state->changed.wait(lock, [&] { return woken; });
    }
}

void BodyStream::drop_waiter() {
    std::function<void()> dropped; // let go after the lock: its captures may be anything
    std::lock_guard lock(m_state->mutex);
    dropped = std::exchange(m_state->reader_waiter, nullptr);
}

// This stream is ended with a failure before the other's state is adopted.
BodyFeed& BodyFeed::operator=(BodyFeed&& other) noexcept {
    if (this != &other) {
        end(std::string("The answer ended before its body did."));
        m_state = std::move(other.m_state);
    }
    return *this;
}

// If finish or fail ran first, end keeps that outcome; otherwise the reader sees this failure.
BodyFeed::~BodyFeed() {
    end(std::string("The answer ended before its body did."));
}

// Returns true with no state, once the reader is gone, or below the window. Otherwise the waiter
// is called when a read drops below the window or the stream is destroyed.
bool BodyFeed::room_or_wait(std::function<void()> waiter) {
    if (!m_state)
        return true;
    std::lock_guard lock(m_state->mutex);
    if (m_state->reader_gone || m_state->buffered < m_state->window)
        return true;
    m_state->feeder_waiter = std::move(waiter);
    return false;
}

bool BodyFeed::write(std::string_view piece) {
    return write(std::string(piece));
}

// Returns false only with no state or once the reader is gone. After end, or for an empty piece,
// it returns true but stores nothing and wakes no one.
bool BodyFeed::write(std::string&& piece) {
    if (!m_state)
        return false;
    std::function<void()> reader;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->reader_gone)
            return false;
        if (m_state->ended || piece.empty())
            return true;
        m_state->buffered += piece.size();
        m_state->pieces.push_back(std::move(piece));
        reader = std::exchange(m_state->reader_waiter, nullptr);
    }
    call(std::move(reader));
    return true;
}

// With no state, or with the reader already gone, the listener runs at once instead of being
// stored.
void BodyFeed::on_reader_gone(std::function<void()> listener) {
    if (!m_state)
        return call(std::move(listener));
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->reader_gone) {
            std::swap(m_state->gone_listener, listener); // the one replaced goes after the lock
            return;
        }
    }
    call(std::move(listener));
}

bool BodyFeed::reader_gone() const {
    if (!m_state)
        return true;
    std::lock_guard lock(m_state->mutex);
    return m_state->reader_gone;
}

void BodyFeed::finish() {
    end(std::nullopt);
}

void BodyFeed::fail(std::string error) {
    end(std::move(error));
}

// Only the first call records the outcome, so later finish, fail or destructor calls leave it
// unchanged.
void BodyFeed::end(std::optional<std::string> error) {
    if (!m_state)
        return;
    std::function<void()> reader;
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->ended) {
            m_state->ended = true;
            m_state->error = std::move(error);
            reader = std::exchange(m_state->reader_waiter, nullptr);
        }
    }
    call(std::move(reader));
}

std::pair<BodyFeed, std::shared_ptr<BodyStream>> open_body_stream(std::optional<std::uint64_t> length,
                                                                  std::size_t window) {
    auto state = std::make_shared<detail::BodyStreamState>(length, window);
    return {BodyFeed(state), std::make_shared<BodyStream>(state)};
}

} // namespace quorvel::shell
