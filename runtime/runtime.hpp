#pragma once

// The asynchronous run time: a few worker threads that run command bodies, scheme requests and download jobs,
// and a blocking pool for hashing, unpacking and installing. Built on Asio; include runtime/asio.hpp for
// coroutines and timers. Owned by the application for the whole process; every method may be called from any
// thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace asio {
class io_context;
class thread_pool;
} // namespace asio

namespace quorvel::runtime {

class Runtime {
public:
    struct Options {
        unsigned workers = 0;  // 0: from the number of cores, at least 2
        unsigned blocking = 0; // 0: from the number of cores, at least 2
    };

    explicit Runtime(Options options);
    Runtime() : Runtime(Options{}) {}
    ~Runtime(); // stops both pools and joins their threads
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    // Runs `task` on a worker. A task that throws is reported on standard error; it never takes a worker down.
    void post(std::function<void()> task);

    // Runs `task` on the blocking pool, for bounded blocking work (hashing, unpacking, installing).
    void post_blocking(std::function<void()> task);

    // Runs `body` on a detached thread of its own, for work that may block without limit (dialogs, child
    // processes run to their end), so that no fixed pool is exhausted by long waits.
    static void spawn_thread(std::function<void()> body);

    // Runs `task` on a worker once `delay` has passed.
    void post_after(std::chrono::steady_clock::duration delay, std::function<void()> task);

    asio::io_context& io();
    asio::thread_pool& blocking_pool();

    unsigned worker_count() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Runs a task body, turning an escaping exception into one line on standard error.
void run_guarded(std::function<void()> const& task, char const* where);

} // namespace quorvel::runtime
