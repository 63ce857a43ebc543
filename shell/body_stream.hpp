#pragma once

// A scheme answer's body that arrives while the page reads it: the answer's task feeds pieces in as they come
// and ends the body, whole or failed; the page's side takes them out in order. The window is bounded: the
// feeder asks for room before each piece, so a body of any size passes through a few pieces of memory while
// the page reads slowly. A body that failed is never seen as whole: the reader gets the error once the bytes
// before it are taken. Both sides may be on any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::shell {

namespace detail {
struct BodyStreamState;
}

// What a read gives.
struct BodyRead {
    enum class Kind { bytes, waiting, end, failed };
    Kind kind = Kind::waiting;
    std::size_t size = 0; // bytes copied, for Kind::bytes
    std::string error{};  // for Kind::failed
};

// The reading side, held by the answer (and by whatever the backend hands the page). Dropping the last
// reference tells the feeder that nothing more will be read.
class BodyStream {
  public:
    explicit BodyStream(std::shared_ptr<detail::BodyStreamState> state) : m_state(std::move(state)) {}
    ~BodyStream();
    BodyStream(BodyStream const&) = delete;
    BodyStream& operator=(BodyStream const&) = delete;

    // The body's length when the feeder knows it in advance.
    std::optional<std::uint64_t> length() const;

    // Copies what is there into `into`, or says the body ended (whole or failed); otherwise keeps `waiter`
    // (replacing an older one), calls it once on the feeder's thread after the next change, and gives
    // Kind::waiting.
    BodyRead read_or_wait(std::span<char> into, std::function<void()> waiter);
    // The same, waiting on this thread.
    BodyRead wait_read(std::span<char> into);
    // Forgets a kept waiter.
    void drop_waiter();

  private:
    std::shared_ptr<detail::BodyStreamState> m_state;
};

// The feeding side, held by the answer's task. Dropping it before the end fails the body.
class BodyFeed {
  public:
    BodyFeed() = default;
    explicit BodyFeed(std::shared_ptr<detail::BodyStreamState> state) : m_state(std::move(state)) {}
    BodyFeed(BodyFeed&&) noexcept = default;
    BodyFeed& operator=(BodyFeed&& other) noexcept;
    BodyFeed(BodyFeed const&) = delete;
    BodyFeed& operator=(BodyFeed const&) = delete;
    ~BodyFeed();

    // Whether another piece may go in now: the window has room, or the reader is gone (then `write` takes
    // nothing). Otherwise keeps `waiter` (replacing an older one), calls it once on the reader's thread when
    // room is made or the reader goes, and gives false.
    bool room_or_wait(std::function<void()> waiter);
    // Adds a piece; false when the reader is gone.
    bool write(std::string_view piece);
    // The same, taking the piece's own memory.
    bool write(std::string&& piece);
    bool reader_gone() const;
    // Calls `listener` once, on the reader's thread, when the reader goes (at once, here, when it has gone),
    // whatever the feeder waits for meanwhile. Replaces an earlier listener.
    void on_reader_gone(std::function<void()> listener);
    // Ends the body whole, or with an error the reader sees after the bytes already in. Once only; later
    // calls, and a write after them, do nothing.
    void finish();
    void fail(std::string error);

  private:
    void end(std::optional<std::string> error);
    std::shared_ptr<detail::BodyStreamState> m_state;
};

inline constexpr std::size_t BODY_STREAM_WINDOW = 1 << 20;

// A new body: the feed for the task, the stream for the answer.
std::pair<BodyFeed, std::shared_ptr<BodyStream>>
open_body_stream(std::optional<std::uint64_t> length = std::nullopt, std::size_t window = BODY_STREAM_WINDOW);

} // namespace quorvel::shell
