#include "runtime/asio.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

namespace quorvel::runtime {
namespace {

TEST(Runtime, RunsTasksOnWorkersAndBlockingPool) {
    Runtime rt({.workers = 2, .blocking = 2});
    std::latch done(3);
    std::atomic<int> ran{0};
    rt.post([&] { ++ran; done.count_down(); });
    rt.post_blocking([&] { ++ran; done.count_down(); });
    rt.post_after(std::chrono::milliseconds(1), [&] { ++ran; done.count_down(); });
    done.wait();
    EXPECT_EQ(ran.load(), 3);
}

TEST(Runtime, AThrowingTaskLeavesTheWorkerServing) {
    Runtime rt({.workers = 1, .blocking = 1});
    rt.post([] { throw std::runtime_error("boom"); });
    std::promise<int> p;
    rt.post([&] { p.set_value(7); });
    EXPECT_EQ(p.get_future().get(), 7);
}

TEST(Runtime, CoroutinesWaitWithoutHoldingAWorker) {
    Runtime rt({.workers = 1, .blocking = 1});
    std::promise<void> waited;
    asio::steady_timer gate(rt.io(), std::chrono::hours(1));
    spawn(rt, [&]() -> asio::awaitable<void> {
        std::error_code ec;
        co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        waited.set_value();
    });
    // The one worker is free while the coroutine waits.
    std::promise<int> other;
    rt.post([&] { other.set_value(1); });
    EXPECT_EQ(other.get_future().get(), 1);
    asio::post(rt.io(), [&] { gate.cancel(); });
    waited.get_future().get();
}

} // namespace
} // namespace quorvel::runtime
