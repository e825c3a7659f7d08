#include "util/recent_events.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace koru {
namespace {

// Each test runs in its own process (gtest_discover_tests), so the ring starts empty.

TEST(RecentEvents, AReadBeforeAnyPushIsEmpty) { EXPECT_TRUE(recent_events_snapshot().empty()); }

TEST(RecentEvents, KeepsTheNewestSixtyInArrivalOrder) {
    for (int i = 1; i <= 61; ++i) push_recent_event("line " + std::to_string(i));
    auto lines = recent_events_snapshot();
    ASSERT_EQ(lines.size(), 60u);
    EXPECT_EQ(lines.front(), "line 2");
    EXPECT_EQ(lines.back(), "line 61");
    for (int i = 62; i <= 1000; ++i) push_recent_event("line " + std::to_string(i));
    lines = recent_events_snapshot();
    ASSERT_EQ(lines.size(), 60u);
    for (int i = 0; i < 60; ++i) EXPECT_EQ(lines[i], "line " + std::to_string(941 + i));
}

TEST(RecentEvents, StoresLinesAsGivenIncludingEmptyOnes) {
    push_recent_event_text("hotkey: Escで録音を破棄");
    push_recent_event("");
    EXPECT_EQ(recent_events_snapshot(), (std::vector<std::string>{"hotkey: Escで録音を破棄", ""}));
}

TEST(RecentEvents, TwoConcurrentPushersIntoAlmostFullRing) {
    for (int i = 0; i < 59; ++i) push_recent_event("old " + std::to_string(i));
    std::thread a([] { push_recent_event("A"); });
    std::thread b([] { push_recent_event("B"); });
    a.join();
    b.join();
    auto lines = recent_events_snapshot();
    ASSERT_EQ(lines.size(), 60u);
    EXPECT_EQ(lines.front(), "old 1");
    const std::string last_two = lines[58] + lines[59];
    EXPECT_TRUE(last_two == "AB" || last_two == "BA") << last_two;
}

TEST(RecentEvents, APoisonedRingDropsPushesAndReadsEmpty) {
    // In a fresh copy of this test program ("threadsafe" runs it anew): the ring stays
    // poisoned for the rest of the process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            push_recent_event("before");
            poison_recent_events_for_test();
            push_recent_event("after");
            std::_Exit(recent_events_snapshot().empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace koru
