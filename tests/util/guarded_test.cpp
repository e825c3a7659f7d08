/*
 * Tests Guarded: lock() hands out a guard that serialises access to the value and marks the value
 * poisoned when the guard's holder leaves by an exception, while the value itself stays readable.
 */
#include "util/guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace koru {
namespace {

TEST(Guarded, AHolderThatThrowsPoisonsTheValue) {
    Guarded<int> value(1);
    EXPECT_FALSE(value.lock().poisoned());
    try {
        auto g = value.lock();
        *g = 2;
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    auto g = value.lock();
    EXPECT_TRUE(g.poisoned());
    EXPECT_EQ(*g, 2);  // the data stays reachable
}

TEST(Guarded, AGuardTakenDuringUnwindingPoisonsOnlyWhenItsOwnHolderFails) {
    Guarded<int> value(0);
    struct LocksInDestructor {
        Guarded<int>& v;
        // This guard is taken and dropped inside the destructor, so the exception already
        // unwinding must not count as its holder failing.
        ~LocksInDestructor() { *v.lock() += 1; }  // runs while another exception unwinds
    };
    try {
        LocksInDestructor l{value};
        throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(value.is_poisoned());
    EXPECT_EQ(*value.lock(), 1);
}

TEST(Guarded, SerialisesHolders) {
    Guarded<long> counter(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] { for (int i = 0; i < 10000; ++i) *counter.lock() += 1; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(*counter.lock(), 80000);
}

}  // namespace
}  // namespace koru
