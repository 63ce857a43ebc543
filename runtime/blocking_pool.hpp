#pragma once

// The blocking pool's Asio face: an execution context whose executor runs each function on a pool thread, so
// that `asio::post(runtime.blocking_pool(), fn)` and `asio::co_spawn(runtime.blocking_pool(), ...)` work as
// they would on an `asio::thread_pool`. Heavy (Asio): include runtime/asio.hpp in .cpp files only.
//
// The pool is elastic: a function that finds no idle thread gets a new one, up to a large bound, and a thread
// that has been idle for a few seconds ends. A slow closure therefore never keeps hashing, unpacking, kept
// copies or commits waiting; only at the bound do functions queue. Any thread.

#include <asio/execution.hpp>
#include <asio/execution_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "runtime/runtime.hpp"

namespace quorvel::runtime {

// A move-only function taking no arguments, run once.
class BlockingTask {
  public:
    BlockingTask() = default;
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, BlockingTask>>>
    explicit BlockingTask(F&& f) : m_body(std::make_unique<Body<std::decay_t<F>>>(std::forward<F>(f))) {}

    BlockingTask(BlockingTask&&) noexcept = default;
    BlockingTask& operator=(BlockingTask&& other) noexcept {
        reset();
        m_hold = std::move(other.m_hold);
        m_body = std::move(other.m_body);
        return *this;
    }
    ~BlockingTask() { reset(); }

    explicit operator bool() const { return m_body != nullptr; }
    void operator()() { m_body->run(); }

    // Keeps `owner` alive for as long as the task is: it is let go after the body and all it captured.
    void hold(std::shared_ptr<void> owner) { m_hold = std::move(owner); }
    // Destroys the body, then lets go of what it held.
    void reset() {
        m_body.reset();
        m_hold.reset();
    }

  private:
    struct Base {
        virtual ~Base() = default;
        virtual void run() = 0;
    };
    template <class F> struct Body final : Base {
        explicit Body(F&& f) : fn(std::move(f)) {}
        explicit Body(F const& f) : fn(f) {}
        void run() override { fn(); }
        F fn;
    };
    std::shared_ptr<void> m_hold;
    std::unique_ptr<Base> m_body;
};

class BlockingPool : public asio::execution_context {
  public:
    struct Options {
        unsigned max_threads = 512;
        std::chrono::milliseconds idle_timeout = std::chrono::seconds(5);
    };

    class executor_type {
      public:
        explicit executor_type(BlockingPool& pool) noexcept : m_pool(&pool) {}

        asio::execution_context& query(asio::execution::context_t) const noexcept { return *m_pool; }
        static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
            return asio::execution::blocking.never;
        }
        executor_type require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

        template <class F> void execute(F&& f) const { m_pool->submit(BlockingTask(std::forward<F>(f))); }

        friend bool operator==(executor_type const& a, executor_type const& b) noexcept {
            return a.m_pool == b.m_pool;
        }
        friend bool operator!=(executor_type const& a, executor_type const& b) noexcept { return !(a == b); }

      private:
        BlockingPool* m_pool;
    };

    explicit BlockingPool(Options options);
    ~BlockingPool(); // stop()
    BlockingPool(BlockingPool const&) = delete;
    BlockingPool& operator=(BlockingPool const&) = delete;

    executor_type get_executor() noexcept { return executor_type(*this); }

    // Runs `task` on an idle thread, on a new one when none is idle and the bound allows, or else on the next
    // thread that finishes. A task that throws is reported on standard error. After stop() it is dropped.
    void submit(BlockingTask task);

    // Drops the queued tasks and waits for the running ones to end and every thread to leave, but no longer
    // than `STOP_GRACE`: a task that waits on a dialog or a child must not keep the process from ending.
    void stop();
    static constexpr std::chrono::seconds STOP_GRACE{5};

    // Every task submitted from now on holds `owner` (when it still lives) until the task is gone: see
    // Runtime::keep_alive_while_blocking.
    void hold_owner(std::weak_ptr<void> owner);

    BlockingPoolProbe probe() const;

  private:
    // What the threads share with the pool. A thread keeps it alive, so that one still busy with a task when
    // stop() gives up waiting (at exit) touches nothing that is gone.
    struct State {
        explicit State(Options o) : options(o) {}
        Options const options;
        mutable std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable left;
        std::deque<BlockingTask> queue;
        std::size_t threads = 0;
        std::size_t idle = 0;     // threads waiting for a task and not yet woken
        std::size_t notified = 0; // wake-ups given to idle threads and not yet taken
        std::size_t high_water = 0;
        bool stopping = false;
        std::weak_ptr<void> owner;
    };
    static void serve(std::shared_ptr<State> state);

    std::shared_ptr<State> m_state;
};

} // namespace quorvel::runtime
