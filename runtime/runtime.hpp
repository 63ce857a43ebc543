#pragma once

// The asynchronous run time: a few worker threads that run command bodies, scheme requests and download jobs,
// and an elastic blocking pool for work that must block. Built on Asio; include runtime/asio.hpp for
// coroutines, timers and `run_blocking`. Owned by the application for the whole process; every method may be
// called from any thread.
//
// The contract every caller keeps:
// - A worker never waits on the network, a child process, a dialog, the keyring or a pause. Network work is
//   asynchronous on the shared HTTP client; pauses are timers; a long wait is a coroutine or a stored
//   responder, never a blocked worker.
// - Work that must block (hashing, unpacking, installing, file work, a keyring call, a child run to its end)
//   goes to the blocking pool. The pool grows on demand up to a large bound and lets idle threads go, so one
//   slow closure, or fifty, never keeps hashing, unpacking, kept copies or commits waiting.
// - Every read of outside input has a bound that fits its format.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace asio {
class io_context;
} // namespace asio

namespace quorvel::runtime {

class BlockingPool; // runtime/blocking_pool.hpp

// What the blocking pool holds at one moment, for tests and benchmarks.
struct BlockingPoolProbe {
    std::size_t threads = 0;    // threads alive now
    std::size_t idle = 0;       // of those, waiting for a task
    std::size_t high_water = 0; // the most threads alive at once so far
    std::size_t queued = 0;     // tasks waiting for a thread (only at the bound)
};

class Runtime {
  public:
    struct Options {
        unsigned workers = 0;  // 0: from the number of cores, at least 2
        unsigned blocking = 0; // the most threads the blocking pool grows to; 0: 512
        // How long a blocking thread waits for more work before it ends; 0: five seconds.
        std::chrono::milliseconds blocking_idle{0};
    };

    explicit Runtime(Options options);
    Runtime() : Runtime(Options{}) {}
    ~Runtime(); // stop()
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    // Stops both pools: the workers end and are joined, and what is queued for them never runs; the blocking
    // pool drops its queue and waits, no longer than its grace, for the bodies still running. Work handed to
    // either afterwards never runs. Once only; not from a worker or a pool thread.
    void stop();

    // Ties `owner` to the blocking work: every body given to the blocking pool from now on (post_blocking,
    // run_blocking, anything run on blocking_pool()) holds it until the body and all it captured are gone.
    // What a body reaches through its owner then outlives the body, past stop()'s grace too; where the
    // owner's last reference may drop is the owner's business.
    void keep_alive_while_blocking(std::weak_ptr<void> owner);

    // Runs `task` on a worker. A task that throws is reported on standard error; it never takes a worker
    // down.
    void post(std::function<void()> task);

    // Runs `task` on the blocking pool. It may block as long as it must; it holds one pool thread meanwhile.
    void post_blocking(std::function<void()> task);

    // Runs `body` on a detached thread of its own, outside every pool.
    static void spawn_thread(std::function<void()> body);

    // Runs `task` on a worker once `delay` has passed.
    void post_after(std::chrono::steady_clock::duration delay, std::function<void()> task);

    asio::io_context& io();
    BlockingPool& blocking_pool();
    BlockingPoolProbe blocking_probe() const;

    unsigned worker_count() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Runs a task body, turning an escaping exception into one line on standard error.
void run_guarded(std::function<void()> const& task, char const* where);

} // namespace quorvel::runtime
