#pragma once

// Helpers for tests that make calls hang and check that everything else goes on: a run time shrunk to two
// workers, a gate that holds callers until it opens, and a check that some work completes within a bound
// while the hung calls wait. Header only; any thread.

#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

namespace quorvel::testing {

// The run time as the stall tests want it: two workers, and the blocking pool as the application has it.
inline runtime::Runtime::Options small_runtime_options() {
    runtime::Runtime::Options options;
    options.workers = 2;
    return options;
}

// Holds every caller of wait() until open(). Counts the callers that are held, so that a test can wait until
// its N calls really hang before it measures anything.
class Gate {
  public:
    void wait() {
        std::unique_lock lock(m_mutex);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
        --m_waiting;
    }
    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    // Whether `count` callers are held within `limit`.
    bool wait_for_waiting(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_waiting >= count; });
    }
    std::size_t waiting() const {
        std::lock_guard lock(m_mutex);
        return m_waiting;
    }

  private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_waiting = 0;
    bool m_open = false;
};

// The bound the stall tests hold other work to while calls hang. Generous for a machine shared by many
// builds; the work it bounds takes a few milliseconds when nothing starves it.
inline constexpr std::chrono::milliseconds STALL_BOUND{200};

// Starts `work`, which calls the function it is given once when it has finished (from any thread, or before
// it returns), and checks that it finished within `limit` of the start. On failure the message names `what`
// and says how long it took.
inline ::testing::AssertionResult
completes_within(char const* what, std::function<void(std::function<void()> done)> const& work,
                 std::chrono::milliseconds limit = STALL_BOUND) {
    using Clock = std::chrono::steady_clock;
    auto finished = std::make_shared<std::promise<Clock::time_point>>();
    auto future = finished->get_future();
    auto const start = Clock::now();
    work([finished] { finished->set_value(Clock::now()); });
    // Waits on past the bound a while, so that a failure says how long the work really took.
    if (future.wait_until(start + limit + std::chrono::seconds(30)) != std::future_status::ready)
        return ::testing::AssertionFailure()
               << what << " did not finish within 30 s (bound " << limit.count() << " ms)";
    auto const took = std::chrono::duration_cast<std::chrono::milliseconds>(future.get() - start);
    if (took <= limit)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << what << " took " << took.count() << " ms (bound " << limit.count() << " ms)";
}

} // namespace quorvel::testing
