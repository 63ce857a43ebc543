#pragma once

// Helpers for tests that make calls hang and check that everything else goes on: a run time shrunk to two
// workers, a gate that holds callers until it opens, and a check that some work completes within a bound
// while the hung calls wait. Header only; any thread.

#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

namespace quorvel::testing {

// The run time as the stall tests want it: two workers, and the blocking pool as the application has it.
inline runtime::Runtime::Options small_runtime_options() {
    runtime::Runtime::Options options;
    options.workers = 2;
    return options;
}

// How long a gate holds a caller at most.
inline constexpr std::chrono::seconds HOLD_LIMIT{60};

// Holds every caller of wait() until open(). Counts the callers that are held, so that a test can wait until
// its N calls really hang before it measures anything.
class Gate {
  public:
    // A caller held past HOLD_LIMIT fails the test and goes on: a case that ended before it opened the gate
    // (a failed assertion) leaves no caller hanging for good, nor the binary with it.
    void wait() {
        std::unique_lock lock(m_mutex);
        ++m_waiting;
        m_changed.notify_all();
        if (!m_changed.wait_for(lock, HOLD_LIMIT, [this] { return m_open; }))
            ADD_FAILURE() << "a call was held " << HOLD_LIMIT.count() << " s and the gate never opened";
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

// How long a call that must not wait may take before the test gives up on it: only ever reached when the call
// hangs.
inline constexpr std::chrono::seconds HANG_LIMIT{10};

// The answer of a call that must not wait on anything. A call that hangs (a read of a FIFO that waits for a
// writer, a read of /dev/zero that never ends and fills memory) can be neither cancelled nor waited out, so
// past HANG_LIMIT the test process ends with one line naming `what`.
template <class T> T answered_at_once(char const* what, std::future<T> answer) {
    if (answer.wait_for(HANG_LIMIT) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not answer within %lld s: it waits on what it reads\n", what,
                     static_cast<long long>(HANG_LIMIT.count()));
        std::abort();
    }
    return answer.get();
}

// The same for a call made on the caller's side: it runs on a thread of its own, which is left behind only
// when the process ends anyway.
template <class F> std::invoke_result_t<F&> answered_at_once(char const* what, F call) {
    using T = std::invoke_result_t<F&>;
    auto promise = std::make_shared<std::promise<T>>();
    auto answer = promise->get_future();
    std::thread([promise, call]() mutable { promise->set_value(call()); }).detach();
    return answered_at_once(what, std::move(answer));
}

} // namespace quorvel::testing
