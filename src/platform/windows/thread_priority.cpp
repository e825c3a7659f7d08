#include "platform/thread_priority.h"

#include <windows.h>
#include <avrt.h>

namespace koru::platform {
namespace {
// What this thread was granted; the multimedia class scheduler's boost is not visible
// through GetThreadPriority.
thread_local bool granted = false;
}  // namespace

bool current_thread_is_realtime() {
    return granted || GetThreadPriority(GetCurrentThread()) >= THREAD_PRIORITY_TIME_CRITICAL;
}

bool make_current_thread_realtime_audio() {
    if (current_thread_is_realtime()) return true;
    // The multimedia class scheduler's "Pro Audio" task; the thread leaves it when it
    // ends. Where the service is unavailable, the highest priority of the process's class.
    DWORD task_index = 0;
    if (AvSetMmThreadCharacteristicsW(L"Pro Audio", &task_index) != nullptr) {
        granted = true;
    } else if (SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL)) {
        granted = true;
    }
    return granted;
}

}  // namespace koru::platform
