#include "runtime/runtime.hpp"

#include "runtime/asio.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace quorvel::runtime {

void run_guarded(std::function<void()> const& task, char const* where) {
    try {
        task();
    } catch (std::exception const& e) {
        std::fprintf(stderr, "%s ended with an exception: %s\n", where, e.what());
    } catch (...) {
        std::fprintf(stderr, "%s ended with an exception\n", where);
    }
}

BlockingPool::BlockingPool(Options options) : m_options(options) {}

BlockingPool::~BlockingPool() {
    stop();
}

void BlockingPool::submit(BlockingTask task) {
    std::unique_lock lock(m_mutex);
    if (m_stopping) {
        lock.unlock();
        return; // `task` is destroyed here, outside the lock
    }
    m_queue.push_back(std::move(task));
    if (m_idle > 0) {
        --m_idle;
        ++m_notified;
        m_wake.notify_one();
        return;
    }
    if (m_threads >= m_options.max_threads)
        return; // the next thread that finishes takes it
    ++m_threads;
    m_high_water = std::max(m_high_water, m_threads);
    try {
        std::thread([this] { serve(); }).detach();
    } catch (std::system_error const& e) {
        // The system refused another thread: the task waits for one that is running, if there is any.
        --m_threads;
        std::fprintf(stderr, "The blocking pool couldn't start a thread: %s\n", e.what());
    }
}

void BlockingPool::serve() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (!m_queue.empty()) {
            auto task = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            try {
                task();
            } catch (std::exception const& e) {
                std::fprintf(stderr, "a blocking task ended with an exception: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "a blocking task ended with an exception\n");
            }
            task = BlockingTask();
            lock.lock();
            continue;
        }
        if (m_stopping)
            break;
        ++m_idle;
        bool const woken =
            m_wake.wait_for(lock, m_options.idle_timeout, [this] { return m_notified > 0 || m_stopping; });
        if (m_notified > 0) {
            --m_notified; // submit() counted this thread out of the idle ones
            continue;
        }
        --m_idle;
        if (!woken)
            break; // idle long enough: let the thread go
    }
    --m_threads;
    // Notified under the lock: once it is released this thread touches nothing of the pool again, so the pool
    // may be destroyed while the thread is still ending.
    m_left.notify_all();
}

void BlockingPool::stop() {
    std::deque<BlockingTask> dropped;
    {
        std::unique_lock lock(m_mutex);
        m_stopping = true;
        dropped.swap(m_queue);
        m_wake.notify_all();
        m_left.wait(lock, [this] { return m_threads == 0; });
    }
}

BlockingPoolProbe BlockingPool::probe() const {
    std::lock_guard lock(m_mutex);
    return {m_threads, m_idle, m_high_water, m_queue.size()};
}

namespace {
unsigned default_threads(unsigned asked) {
    if (asked != 0)
        return asked;
    return std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
}

BlockingPool::Options pool_options(Runtime::Options const& o) {
    BlockingPool::Options options;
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
    ~Impl() {
        work.reset();
        io.stop();
        for (auto& t : threads)
            t.join();
        blocking.stop();
    }

    unsigned workers;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    BlockingPool blocking;
    std::vector<std::thread> threads;
};

Runtime::Runtime(Options options) : m_impl(std::make_unique<Impl>(options)) {}
Runtime::~Runtime() = default;

void Runtime::post(std::function<void()> task) {
    asio::post(m_impl->io, [task = std::move(task)] { run_guarded(task, "a task"); });
}

void Runtime::post_blocking(std::function<void()> task) {
    m_impl->blocking.submit(BlockingTask([task = std::move(task)] { run_guarded(task, "a blocking task"); }));
}

void Runtime::spawn_thread(std::function<void()> body) {
    std::thread([body = std::move(body)] { run_guarded(body, "a thread"); }).detach();
}

void Runtime::post_after(std::chrono::steady_clock::duration delay, std::function<void()> task) {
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
unsigned Runtime::worker_count() const {
    return m_impl->workers;
}

} // namespace quorvel::runtime
