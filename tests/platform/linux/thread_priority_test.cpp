// Real-time scheduling of audio threads on Linux: granted where the process may have
// it, refused without harm where it may not, and never passed on to other threads.
#include "platform/thread_priority.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/linux/realtime_refusal.h"

namespace koru::platform {
namespace {

int base_policy() { return ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK; }

TEST(ThreadPriority, AnAudioThreadRunsRealTimeAndWhatItStartsDoesNot) {
    if (!koru::testing::process_may_use_realtime()) GTEST_SKIP() << "this process may not use real-time scheduling";
    std::thread([] {
        EXPECT_FALSE(current_thread_is_realtime());
        ASSERT_TRUE(make_current_thread_realtime_audio());
        EXPECT_EQ(base_policy(), SCHED_FIFO);
        EXPECT_TRUE(current_thread_is_realtime());
        EXPECT_TRUE(make_current_thread_realtime_audio());  // asking again changes nothing
        EXPECT_EQ(base_policy(), SCHED_FIFO);

        // A thread started from it, and a process (the engine is started this way),
        // begin with normal scheduling.
        bool child_thread_realtime = true;
        std::thread([&] { child_thread_realtime = current_thread_is_realtime(); }).join();
        EXPECT_FALSE(child_thread_realtime);
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(base_policy() == SCHED_OTHER ? 0 : 1);
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }).join();
    EXPECT_FALSE(current_thread_is_realtime());  // the test's own thread is untouched
}

TEST(ThreadPriority, WithoutThePrivilegeTheRealTimeAllowanceDecides) {
    const struct {
        rlim_t allowance;
        bool realtime;
    } cases[] = {{0, false}, {1, true}, {99, true}};
    for (const auto& c : cases) {
        bool granted = !c.realtime, in_effect = !c.realtime;
        int policy = -1;
        const bool ran = koru::testing::run_without_realtime_privilege(c.allowance, [&] {
            granted = make_current_thread_realtime_audio();
            in_effect = current_thread_is_realtime();
            policy = base_policy();
        });
        if (!ran) continue;  // an allowance above this process's hard limit
        EXPECT_EQ(granted, c.realtime) << "RLIMIT_RTPRIO " << c.allowance;
        EXPECT_EQ(in_effect, c.realtime) << "RLIMIT_RTPRIO " << c.allowance;
        EXPECT_EQ(policy, c.realtime ? SCHED_FIFO : SCHED_OTHER) << "RLIMIT_RTPRIO " << c.allowance;
    }
}

}  // namespace
}  // namespace koru::platform
