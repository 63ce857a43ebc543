#pragma once

// Asio for the files that use coroutines, timers or sockets. Heavy: include it only in .cpp files.

#include <utility>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "runtime/runtime.hpp"

namespace quorvel::runtime {

// Starts a coroutine on the workers, detached. An exception escaping it is reported, never rethrown.
template <class Awaitable> void spawn(Runtime& rt, Awaitable&& awaitable) {
    asio::co_spawn(rt.io(), std::forward<Awaitable>(awaitable), [](std::exception_ptr e) {
        if (e)
            run_guarded([&] { std::rethrow_exception(e); }, "a detached task");
    });
}

} // namespace quorvel::runtime
