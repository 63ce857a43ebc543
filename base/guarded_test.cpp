/*
 * Tests Guarded from both sides: concurrent increments through with_lock must not be lost, and
 * taking a second Guarded lock on one thread must abort.
 */
#include "base/guarded.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quorvel {
namespace {

TEST(Guarded, SerialisesAccess) {
    Guarded<int> counter(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i)
                counter.with_lock([](int& v) { ++v; });
        });
    for (auto& t : threads)
        t.join();
    // 4 threads times 10000 increments each; any increment lost to a race would leave less than
    // 40000.
    EXPECT_EQ(counter.snapshot(), 40000);
}

TEST(GuardedDeathTest, HoldingTwoLocksAborts) {
    Guarded<int> a(1);
    Guarded<int> b(2);
    EXPECT_DEATH(a.with_lock([&](int&) { b.with_lock([](int&) {}); }), "a Guarded lock is already held");
}

} // namespace
} // namespace quorvel
