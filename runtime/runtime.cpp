/*
 * Runs the process's tasks on two kinds of threads: a fixed set of workers running one Asio
 * io_context, and an elastic pool for blocking work. `submit`, `serve` and `stop` coordinate
 * through one mutex in a shared State, whose `idle` and `notified` counters hand each wake-up to
 * exactly one waiting thread. Pool threads keep that State alive through their own shared pointer,
 * so a thread still running when `stop` gives up touches nothing freed. Posted tasks are wrapped
 * in `run_guarded`, so an exception is printed on standard error instead of reaching a worker's
 * loop. `Runtime::Impl` stops in a fixed order: the workers first, then the blocking pool.
 */
#include "runtime/runtime.hpp"

#include "runtime/asio.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::runtime {

// Catches everything `task` throws and prints it with `where`; it never rethrows.
void run_guarded(std::function<void()> const& task, char const* where) {
    try {
        task();
    } catch (std::exception const& e) {
        std::fprintf(stderr, "%s ended with an exception: %s\n", where, e.what());
    } catch (...) {
        std::fprintf(stderr, "%s ended with an exception\n", where);
    }
}

BlockingPool::BlockingPool(Options options) : m_state(std::make_shared<State>(options)) {}

BlockingPool::~BlockingPool() {
    stop();
}

void BlockingPool::submit(BlockingTask task) {
    State& s = *m_state;
    std::unique_lock lock(s.mutex);
    // After stop() the task is dropped without running.
    if (s.stopping) {
        lock.unlock();
        return; // `task` is destroyed here, outside the lock
    }
    // The owner is attached only while it still lives; an expired weak pointer leaves the task
    // without one.
    if (auto owner = s.owner.lock())
        task.hold(std::move(owner));
    s.queue.push_back(std::move(task));
    // Waking an idle thread moves it from `idle` to `notified` at once, so the next submit cannot
    // claim the same thread. For example, with two idle threads, three submits wake both and start
    // a third thread.
    if (s.idle > 0) {
        --s.idle;
        ++s.notified;
        s.wake.notify_one();
        return;
    }
    // At the bound the task only waits in the queue; a busy thread empties the queue before going
    // idle.
    if (s.threads >= s.options.max_threads)
        return; // the next thread that finishes takes it
    // The thread is counted before it starts, so concurrent submits under the lock already see it.
    ++s.threads;
    s.high_water = std::max(s.high_water, s.threads);
    try {
        // The new thread holds its own copy of the State pointer.
        std::thread([state = m_state] { serve(state); }).detach();
    } catch (std::system_error const& e) {
        // The system refused another thread: the task waits for one that is running, if there is any.
        --s.threads;
        std::fprintf(stderr, "The blocking pool couldn't start a thread: %s\n", e.what());
    }
}

void BlockingPool::serve(std::shared_ptr<State> state) {
    State& s = *state;
    std::unique_lock lock(s.mutex);
    for (;;) {
        // Queued work runs before the stop check; after stop() swapped the queue out it is empty
        // here.
        if (!s.queue.empty()) {
            auto task = std::move(s.queue.front());
            s.queue.pop_front();
            lock.unlock();
            try {
                task();
            } catch (std::exception const& e) {
                std::fprintf(stderr, "a blocking task ended with an exception: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "a blocking task ended with an exception\n");
            }
            // The body's captures go before what it held, and outside the lock: its owner may end here.
            task.reset();
            lock.lock();
            continue;
        }
        if (s.stopping)
            break;
        ++s.idle;
        // `woken` is the predicate's value: false only when the timeout passed with neither a
        // notification nor a stop.
        bool const woken =
            s.wake.wait_for(lock, s.options.idle_timeout, [&s] { return s.notified > 0 || s.stopping; });
        // Any pending notification is taken, whichever thread submit() meant; `idle` was already
        // lowered for it.
        if (s.notified > 0) {
            --s.notified; // submit() counted this thread out of the idle ones
            continue;
        }
        // Nobody counted this thread out of `idle`, so it does so itself. When it is stopping, the
        // loop returns to the stop check and leaves.
        --s.idle;
        if (!woken)
            break; // idle long enough: let the thread go
    }
    --s.threads;
    // Wakes stop(), which waits for `threads` to reach zero.
    s.left.notify_all();
}

void BlockingPool::stop() {
    State& s = *m_state;
    std::deque<BlockingTask> dropped;
    std::unique_lock lock(s.mutex);
    // Only the first call does the work; the destructor's later call returns at once.
    if (std::exchange(s.stopping, true))
        return;
    // The dropped tasks move to a local deque, so their destructors run after the unlock.
    dropped.swap(s.queue);
    s.wake.notify_all();
    // Gives up after STOP_GRACE; threads still running then keep the shared State alive on their
    // own.
    if (!s.left.wait_for(lock, STOP_GRACE, [&s] { return s.threads == 0; }))
        std::fprintf(stderr, "Stopping with %zu blocking tasks still running\n", s.threads);
    lock.unlock(); // the dropped tasks are destroyed outside the lock
}

void BlockingPool::hold_owner(std::weak_ptr<void> owner) {
    std::lock_guard lock(m_state->mutex);
    m_state->owner = std::move(owner);
}

BlockingPoolProbe BlockingPool::probe() const {
    State const& s = *m_state;
    std::lock_guard lock(s.mutex);
    return {s.threads, s.idle, s.high_water, s.queue.size()};
}

namespace {
unsigned default_threads(unsigned asked) {
    if (asked != 0)
        return asked;
    // Zero means the hardware count clamped to 2 through 8: an unknown count of 0 gives 2 and a
    // count of 16 gives 8.
    return std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
}

BlockingPool::Options pool_options(Runtime::Options const& o) {
    BlockingPool::Options options;
    // Zero values keep the pool's defaults of 512 threads and five seconds of idling.
    if (o.blocking != 0)
        options.max_threads = o.blocking;
    if (o.blocking_idle.count() > 0)
        options.idle_timeout = o.blocking_idle;
    return options;
}
} // namespace

struct Runtime::Impl {
    explicit Impl(Options o)
        : workers(default_threads(o.workers)), work(asio::make_work_guard(io)), blocking(pool_options(o)) {
        threads.reserve(workers);
        for (unsigned i = 0; i < workers; ++i)
            threads.emplace_back([this] { io.run(); });
    }
    ~Impl() { stop(); }

    void stop() {
        if (std::exchange(stopped, true))
            return;
        // Releasing the guard and stopping the context lets every `io.run()` return so the joins
        // end. The blocking pool is stopped only after the workers have left.
        work.reset();
        io.stop();
        for (auto& t : threads)
            t.join();
        threads.clear();
        blocking.stop();
    }

    unsigned workers;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    BlockingPool blocking;
    std::vector<std::thread> threads;
    bool stopped = false;
};

Runtime::Runtime(Options options) : m_impl(std::make_unique<Impl>(options)) {}
Runtime::~Runtime() = default;

void Runtime::stop() {
    m_impl->stop();
}

void Runtime::keep_alive_while_blocking(std::weak_ptr<void> owner) {
    m_impl->blocking.hold_owner(std::move(owner));
}

void Runtime::post(std::function<void()> task) {
    // Wrapped so that an exception is printed rather than escaping `io.run()` and ending the
    // worker thread.
    asio::post(m_impl->io, [task = std::move(task)] { run_guarded(task, "a task"); });
}

void Runtime::post_blocking(std::function<void()> task) {
    m_impl->blocking.submit(BlockingTask([task = std::move(task)] { run_guarded(task, "a blocking task"); }));
}

void Runtime::spawn_thread(std::function<void()> body) {
    // The thread is detached and not counted anywhere, so stop() neither waits for it nor ends it.
    std::thread([body = std::move(body)] { run_guarded(body, "a thread"); }).detach();
}

void Runtime::post_after(std::chrono::steady_clock::duration delay, std::function<void()> task) {
    // The handler owns the timer, which keeps it alive until the wait ends; the task runs only
    // when the wait ends without an error.
    auto timer = std::make_shared<asio::steady_timer>(m_impl->io, delay);
    timer->async_wait([timer, task = std::move(task)](std::error_code const& ec) {
        if (!ec)
            run_guarded(task, "a timed task");
    });
}

asio::io_context& Runtime::io() {
    return m_impl->io;
}
BlockingPool& Runtime::blocking_pool() {
    return m_impl->blocking;
}
BlockingPoolProbe Runtime::blocking_probe() const {
    return m_impl->blocking.probe();
}
// The resolved worker count, after the default for zero was applied.
unsigned Runtime::worker_count() const {
    return m_impl->workers;
}

} // namespace quorvel::runtime
