// Audio scheduling of a thread on Windows: granted to the thread that asks, and to no
// other thread.
#include "platform/thread_priority.h"

#include <gtest/gtest.h>

#include <thread>

namespace koru::platform {
namespace {

TEST(ThreadPriority, OnlyTheThreadThatAsksRunsAsAnAudioThread) {
    bool before = true, granted = false, after = false, again = false, other = true;
    std::thread([&] {
        before = current_thread_is_realtime();
        granted = make_current_thread_realtime_audio();
        after = current_thread_is_realtime();
        again = make_current_thread_realtime_audio();
        std::thread([&] { other = current_thread_is_realtime(); }).join();
    }).join();
    EXPECT_FALSE(before);
    EXPECT_TRUE(granted);
    EXPECT_TRUE(after);
    EXPECT_TRUE(again);
    EXPECT_FALSE(other);
    EXPECT_FALSE(current_thread_is_realtime());
}

}  // namespace
}  // namespace koru::platform
