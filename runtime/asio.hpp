#pragma once

// Asio for the files that use coroutines, timers or sockets. Heavy: include it only in .cpp files.

#include <utility>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "runtime/blocking_pool.hpp"
#include "runtime/runtime.hpp"

#include <type_traits>

namespace quorvel::runtime {

// Starts a coroutine on the workers, detached. An exception escaping it is reported, never rethrown.
template <class Awaitable> void spawn(Runtime& rt, Awaitable&& awaitable) {
    asio::co_spawn(rt.io(), std::forward<Awaitable>(awaitable), [](std::exception_ptr e) {
        if (e)
            run_guarded([&] { std::rethrow_exception(e); }, "a detached task");
    });
}

// Runs `fn` on the blocking pool and gives its value back to the awaiting coroutine, which goes on on its own
// executor. No worker is held meanwhile. An exception thrown by `fn` reaches the awaiting coroutine.
template <class Fn> asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(Runtime& rt, Fn fn) {
    using Value = std::invoke_result_t<Fn&>;
    // The awaited coroutine is made in a statement of its own: g++ 12 destroys temporaries of a co_await
    // expression twice.
    auto task = asio::co_spawn(
        rt.blocking_pool(), [f = std::move(fn)]() mutable -> asio::awaitable<Value> { co_return f(); },
        asio::use_awaitable);
    co_return co_await std::move(task);
}

} // namespace quorvel::runtime
