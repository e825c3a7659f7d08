// DesktopLock: one test at a time on the test desktop. Tests that move the keyboard
// focus, send keys or own the clipboard hold it for their whole run, so that tests
// running in parallel (ctest -j, other test programs in the same Wine prefix) do not
// type into each other's windows. A named mutex of the session, released when the
// holder goes away (also when its process dies: the mutex is then abandoned, which
// still hands it over).
#pragma once

#include <windows.h>

namespace koru::testing {

class DesktopLock {
public:
    DesktopLock() : mutex_(CreateMutexW(nullptr, FALSE, L"Local\\koru-test-desktop")) {
        if (mutex_ != nullptr) WaitForSingleObject(mutex_, INFINITE);
    }
    ~DesktopLock() {
        if (mutex_ == nullptr) return;
        ReleaseMutex(mutex_);
        CloseHandle(mutex_);
    }
    DesktopLock(const DesktopLock&) = delete;
    DesktopLock& operator=(const DesktopLock&) = delete;

private:
    HANDLE mutex_;
};

}  // namespace koru::testing
