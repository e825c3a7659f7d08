#include "platform/thread_priority.h"

#include <sched.h>

namespace koru::platform {

bool current_thread_is_realtime() {
    const int policy = ::sched_getscheduler(0);
    if (policy < 0) return false;
    const int base = policy & ~SCHED_RESET_ON_FORK;
    return base == SCHED_FIFO || base == SCHED_RR;
}

bool make_current_thread_realtime_audio() {
    // A thread that is real-time already (a sound server's, say) keeps its priority.
    if (current_thread_is_realtime()) return true;
    // The lowest real-time priority: enough to run before every normally scheduled
    // thread, and below the sound server's threads, which feed this one. It needs the
    // privilege to choose priorities or a real-time allowance (RLIMIT_RTPRIO) of at
    // least 1; without either the thread stays as it is.
    sched_param param{};
    param.sched_priority = 1;
    // Threads and processes started from this thread begin with normal scheduling.
    return ::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
}

}  // namespace koru::platform
