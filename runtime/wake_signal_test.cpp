#include "runtime/wake_signal_wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

using namespace quorvel::runtime;
using namespace asio::experimental::awaitable_operators;

namespace {

template <class T> T run_on(Runtime& rt, asio::awaitable<T> body) {
    // The coroutine takes what it needs as parameters: a lambda's captures would die with the temporary
    // closure while the coroutine still runs.
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    spawn(rt, [](std::shared_ptr<std::promise<T>> p, asio::awaitable<T> b) -> asio::awaitable<void> {
        p->set_value(co_await std::move(b));
    }(done, std::move(body)));
    return result.get();
}

asio::awaitable<bool> wait_once(std::shared_ptr<WakeSignal> signal) {
    co_return co_await wait_for(signal);
}

} // namespace

TEST(WakeSignal, KeepsOnePermitForTheNextWait) {
    Runtime rt(Runtime::Options{.workers = 2, .blocking = 1});
    auto signal = std::make_shared<WakeSignal>();
    signal->notify();
    signal->notify(); // still one permit
    EXPECT_TRUE(run_on(rt, wait_once(signal)));
    EXPECT_FALSE(signal->has_permit_for_testing());
}

TEST(WakeSignal, WakesAWaiterAndLosesARaceWithoutEatingALaterPermit) {
    Runtime rt(Runtime::Options{.workers = 2, .blocking = 1});
    auto signal = std::make_shared<WakeSignal>();

    // Woken while waiting.
    auto future = std::async(std::launch::async, [&] { return run_on(rt, wait_once(signal)); });
    rt.post_after(std::chrono::milliseconds(20), [&] { signal->notify(); });
    EXPECT_TRUE(future.get());

    // A timer that wins the race cancels the wait; the next notify is kept as a permit, not swallowed.
    auto race = [&]() -> asio::awaitable<int> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
        auto r = co_await (timer.async_wait(asio::use_awaitable) || wait_for(signal));
        co_return static_cast<int>(r.index());
    };
    EXPECT_EQ(run_on(rt, race()), 0);
    signal->notify();
    EXPECT_TRUE(signal->has_permit_for_testing());
}
