#pragma once

// Running the local build's coroutines to their end from a test's own thread. Test code only.

#include "runtime/asio.hpp"

#include <chrono>
#include <functional>
#include <utility>

namespace quorvel::games::test {

// Runs `operation` on an io_context of this thread until it ends, and gives its value.
template <class T> T run_to_end(asio::awaitable<T> operation) {
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.run();
    return future.get();
}

// A pause that only tells `seen` how long it would have been.
inline std::function<asio::awaitable<void>(std::chrono::seconds)>
recorded_pause(std::function<void(std::chrono::seconds)> seen) {
    return [seen = std::move(seen)](std::chrono::seconds pause) -> asio::awaitable<void> {
        if (seen)
            seen(pause);
        co_return;
    };
}

} // namespace quorvel::games::test
