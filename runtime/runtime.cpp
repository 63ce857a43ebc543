#include "runtime/runtime.hpp"

#include "runtime/asio.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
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

namespace {
unsigned default_threads(unsigned asked) {
    if (asked != 0)
        return asked;
    return std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
}
} // namespace

struct Runtime::Impl {
    explicit Impl(Options o)
        : workers(default_threads(o.workers)), work(asio::make_work_guard(io)), blocking(default_threads(o.blocking)) {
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
        blocking.join();
    }

    unsigned workers;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    asio::thread_pool blocking;
    std::vector<std::thread> threads;
};

Runtime::Runtime(Options options) : m_impl(std::make_unique<Impl>(options)) {}
Runtime::~Runtime() = default;

void Runtime::post(std::function<void()> task) {
    asio::post(m_impl->io, [task = std::move(task)] { run_guarded(task, "a task"); });
}

void Runtime::post_blocking(std::function<void()> task) {
    asio::post(m_impl->blocking, [task = std::move(task)] { run_guarded(task, "a blocking task"); });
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

asio::io_context& Runtime::io() { return m_impl->io; }
asio::thread_pool& Runtime::blocking_pool() { return m_impl->blocking; }
unsigned Runtime::worker_count() const { return m_impl->workers; }

} // namespace quorvel::runtime
