// For tests of real-time scheduling: runs a body on a new thread that may not choose
// scheduling priorities (CAP_SYS_NICE dropped for that thread and the threads it
// starts) while the process's real-time allowance (the soft RLIMIT_RTPRIO) is set to a
// given value, and a probe of whether this test process may use real-time scheduling
// at all. Test helpers for tests/platform/linux; called from the test's own thread.
#pragma once

#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <thread>

namespace koru::testing {

// True when a thread of this process can switch itself to SCHED_FIFO (checked on a
// throwaway thread).
inline bool process_may_use_realtime() {
    bool allowed = false;
    std::thread([&] {
        sched_param param{};
        param.sched_priority = 1;
        allowed = ::sched_setscheduler(0, SCHED_FIFO, &param) == 0;
    }).join();
    return allowed;
}

// Runs `body` on a new thread without CAP_SYS_NICE, with the soft RLIMIT_RTPRIO at
// `allowance` for the duration (restored afterwards). False when the allowance could
// not be set (it is above the hard limit); `body` then does not run.
inline bool run_without_realtime_privilege(rlim_t allowance, const std::function<void()>& body) {
    rlimit saved{};
    if (::getrlimit(RLIMIT_RTPRIO, &saved) != 0) return false;
    rlimit changed = saved;
    changed.rlim_cur = allowance;
    if (::setrlimit(RLIMIT_RTPRIO, &changed) != 0) return false;
    std::thread([&] {
        // capset changes the calling thread's capabilities only (glibc does not spread
        // it to the other threads), and threads started from here inherit them.
        __user_cap_header_struct header{};
        header.version = _LINUX_CAPABILITY_VERSION_3;
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) == 0) {
            data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
            data[CAP_SYS_NICE / 32].permitted &= ~(1u << (CAP_SYS_NICE % 32));
            (void)::syscall(SYS_capset, &header, data);
        }
        body();
    }).join();
    (void)::setrlimit(RLIMIT_RTPRIO, &saved);
    return true;
}

}  // namespace koru::testing
