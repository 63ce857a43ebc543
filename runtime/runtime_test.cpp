#include "runtime/asio.hpp"
#include "testing/stall.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

namespace quorvel::runtime {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::completes_within;
using quorvel::testing::Gate;

// Waits (generously) until the probe shows what `ready` asks for.
template <class Ready> bool probe_reaches(Runtime& rt, Ready ready) {
    for (int i = 0; i < 2000; ++i) {
        if (ready(rt.blocking_probe()))
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST(Runtime, RunsTasksOnWorkersAndBlockingPool) {
    Runtime rt({.workers = 2, .blocking = 2});
    std::latch done(3);
    std::atomic<int> ran{0};
    rt.post([&] {
        ++ran;
        done.count_down();
    });
    rt.post_blocking([&] {
        ++ran;
        done.count_down();
    });
    rt.post_after(std::chrono::milliseconds(1), [&] {
        ++ran;
        done.count_down();
    });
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

// However many blocking closures hang, a hash-like blocking task, a worker task and a coroutine that hands
// work to the pool all still finish at once, each hung closure holding one thread of its own.
TEST(BlockingPool, HungClosuresDelayNeitherBlockingWorkNorWorkers) {
    for (std::size_t const hung : {8u, 64u, 300u}) {
        SCOPED_TRACE(hung);
        Runtime rt(quorvel::testing::small_runtime_options());
        Gate gate;
        for (std::size_t i = 0; i < hung; ++i)
            rt.post_blocking([&] { gate.wait(); });
        ASSERT_TRUE(gate.wait_for_waiting(hung));

        EXPECT_TRUE(completes_within("a hash on the blocking pool", [&](auto done) {
            rt.post_blocking([done] {
                std::uint64_t h = 1469598103934665603u;
                for (int i = 0; i < 100000; ++i)
                    h = (h ^ static_cast<std::uint64_t>(i)) * 1099511628211u;
                if (h != 0)
                    done();
            });
        }));
        EXPECT_TRUE(completes_within("a worker task", [&](auto done) { rt.post(done); }));
        EXPECT_TRUE(completes_within("a coroutine's blocking step", [&](auto done) {
            spawn(rt, [&rt, done]() -> asio::awaitable<void> {
                auto const value = co_await run_blocking(rt, [] { return 41; });
                if (value == 41)
                    done();
            });
        }));

        auto const probe = rt.blocking_probe();
        EXPECT_GE(probe.threads, hung + 1);
        EXPECT_GE(probe.high_water, hung + 1);
        EXPECT_EQ(probe.queued, 0u);
        gate.open();
    }
}

TEST(BlockingPool, IdleThreadsGoAndTheHighWaterMarkStays) {
    Runtime rt({.workers = 2, .blocking = 0, .blocking_idle = 50ms});
    Gate gate;
    for (int i = 0; i < 12; ++i)
        rt.post_blocking([&] { gate.wait(); });
    ASSERT_TRUE(gate.wait_for_waiting(12));
    EXPECT_EQ(rt.blocking_probe().threads, 12u);
    gate.open();
    EXPECT_TRUE(probe_reaches(rt, [](BlockingPoolProbe p) { return p.threads == 0; }));
    auto const probe = rt.blocking_probe();
    EXPECT_EQ(probe.high_water, 12u);
    EXPECT_EQ(probe.idle, 0u);

    // A pool that has shrunk to nothing grows again on the next task.
    std::promise<void> ran;
    rt.post_blocking([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

// An idle thread takes the next task instead of a new thread being started for it.
TEST(BlockingPool, ReusesIdleThreads) {
    Runtime rt(quorvel::testing::small_runtime_options());
    for (int i = 0; i < 20; ++i) {
        std::promise<void> ran;
        rt.post_blocking([&] { ran.set_value(); });
        ran.get_future().wait();
        ASSERT_TRUE(probe_reaches(rt, [](BlockingPoolProbe p) { return p.idle == p.threads; }));
    }
    EXPECT_EQ(rt.blocking_probe().high_water, 1u);
}

TEST(BlockingPool, QueuesOnlyAtItsBound) {
    Runtime rt({.workers = 2, .blocking = 2});
    Gate gate;
    std::promise<void> third;
    for (int i = 0; i < 2; ++i)
        rt.post_blocking([&] { gate.wait(); });
    rt.post_blocking([&] { third.set_value(); });
    ASSERT_TRUE(gate.wait_for_waiting(2));
    auto const probe = rt.blocking_probe();
    EXPECT_EQ(probe.threads, 2u);
    EXPECT_EQ(probe.queued, 1u);
    gate.open();
    EXPECT_EQ(third.get_future().wait_for(10s), std::future_status::ready);
}

// A task that waits on something that never comes (a dialog nobody answers, a child that doesn't end) must not
// keep the process from ending: stopping gives up on it after its grace time and drops what was queued.
TEST(BlockingPool, StoppingDoesNotWaitForEverOnAHungTask) {
    auto gate = std::make_shared<Gate>();
    std::atomic<bool> queued_ran{false};
    auto stopped = std::async(std::launch::async, [&] {
        BlockingPool pool({.max_threads = 1, .idle_timeout = 5s});
        pool.submit(BlockingTask([gate] { gate->wait(); }));
        pool.submit(BlockingTask([&] { queued_ran = true; }));
        EXPECT_TRUE(gate->wait_for_waiting(1));
        pool.stop();
    });
    EXPECT_EQ(stopped.wait_for(BlockingPool::STOP_GRACE + 20s), std::future_status::ready);
    gate->open();
    EXPECT_FALSE(queued_ran);
}

// A body holds the pool's owner while it runs, by either way in, and lets it go only after its captures: an
// owner dropped meanwhile ends on the body's thread, once nothing of the body is left.
TEST(BlockingPool, ABodyHoldsTheOwnerUntilItAndWhatItCapturedAreGone) {
    struct Owner {};
    // Notes, as it is destroyed with the body, whether the owner was still there.
    struct Capture {
        Capture(std::weak_ptr<Owner> o, std::shared_ptr<std::atomic<bool>> seen)
            : owner(std::move(o)), owner_outlived(std::move(seen)) {}
        ~Capture() { *owner_outlived = !owner.expired(); }
        std::weak_ptr<Owner> owner;
        std::shared_ptr<std::atomic<bool>> owner_outlived;
    };
    Runtime rt(quorvel::testing::small_runtime_options());
    auto owner = std::make_shared<Owner>();
    std::weak_ptr<Owner> const weak = owner;
    rt.keep_alive_while_blocking(owner);
    auto gate = std::make_shared<Gate>();
    auto posted = std::make_shared<std::atomic<bool>>(false);
    auto via_asio = std::make_shared<std::atomic<bool>>(false);
    rt.post_blocking([gate, c = std::make_shared<Capture>(weak, posted)] { gate->wait(); });
    asio::post(rt.blocking_pool(), [gate, c = std::make_shared<Capture>(weak, via_asio)] { gate->wait(); });
    ASSERT_TRUE(gate->wait_for_waiting(2));
    owner.reset();
    EXPECT_FALSE(weak.expired());
    gate->open();
    EXPECT_TRUE(probe_reaches(rt, [&](BlockingPoolProbe const&) { return weak.expired(); }));
    EXPECT_TRUE(*posted);
    EXPECT_TRUE(*via_asio);
}

// The pool serves Asio's own ways in: post to it, spawn a coroutine on it, and run_blocking with its errors.
TEST(BlockingPool, ServesAsioPostCoSpawnAndRunBlocking) {
    Runtime rt(quorvel::testing::small_runtime_options());
    std::promise<std::thread::id> posted;
    asio::post(rt.blocking_pool(), [&] { posted.set_value(std::this_thread::get_id()); });
    EXPECT_NE(posted.get_future().get(), std::this_thread::get_id());

    auto spawned = asio::co_spawn(
        rt.blocking_pool(), []() -> asio::awaitable<int> { co_return 5; }, asio::use_future);
    EXPECT_EQ(spawned.get(), 5);

    std::promise<std::string> outcome;
    spawn(rt, [&]() -> asio::awaitable<void> {
        std::string seen;
        co_await run_blocking(rt, [&] { seen += "ran;"; });
        try {
            co_await run_blocking(rt, []() -> int { throw std::runtime_error("disk gone"); });
        } catch (std::runtime_error const& e) {
            seen += e.what();
        }
        outcome.set_value(seen);
    });
    EXPECT_EQ(outcome.get_future().get(), "ran;disk gone");
}

} // namespace
} // namespace quorvel::runtime
