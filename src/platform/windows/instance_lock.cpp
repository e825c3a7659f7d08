#include "platform/instance_lock.h"

#include <windows.h>

#include <mutex>
#include <vector>

#include "platform/windows/held_instance_locks.h"
#include "platform/windows/wide_text.h"

namespace koru::platform {
namespace {

using windows::last_error_text;
using windows::win32_error_text;

struct HeldLock {
    std::filesystem::path path;
    HANDLE file = INVALID_HANDLE_VALUE;
};

std::mutex& held_mutex() {
    static std::mutex m;
    return m;
}

// The files whose lock this process holds (open for good, but for a restart).
std::vector<HeldLock>& held_locks() {
    static std::vector<HeldLock> held;
    return held;
}

// Opens (or creates) the lock file and locks its first byte. The handle is not
// inherited by the programs this process starts, and others may open the file too:
// they only find it locked.
Result<HANDLE> open_and_lock(const std::filesystem::path& path, bool& held_elsewhere) {
    held_elsewhere = false;
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, which is then refused below.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return UserError{last_error_text()};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) {
        const DWORD error = GetLastError();
        CloseHandle(file);
        return UserError{win32_error_text(error)};
    }
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        CloseHandle(file);
        return UserError{win32_error_text(ERROR_ACCESS_DENIED)};
    }
    OVERLAPPED at{};
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return file;
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (error == ERROR_LOCK_VIOLATION) {
        held_elsewhere = true;
        return INVALID_HANDLE_VALUE;
    }
    return UserError{win32_error_text(error)};
}

}  // namespace

Result<InstanceLock> take_instance_lock(const std::filesystem::path& path) {
    bool held_elsewhere = false;
    Result<HANDLE> file = open_and_lock(path, held_elsewhere);
    if (!file) return UserError{file.error()};
    if (held_elsewhere) return InstanceLock::held_elsewhere;
    std::lock_guard<std::mutex> lock(held_mutex());
    held_locks().push_back({path, *file});
    return InstanceLock::taken;
}

namespace windows {

void let_go_of_instance_locks() {
    std::lock_guard<std::mutex> lock(held_mutex());
    for (HeldLock& held : held_locks()) {
        if (held.file == INVALID_HANDLE_VALUE) continue;
        CloseHandle(held.file);
        held.file = INVALID_HANDLE_VALUE;
    }
}

void take_instance_locks_again() {
    std::lock_guard<std::mutex> lock(held_mutex());
    for (HeldLock& held : held_locks()) {
        if (held.file != INVALID_HANDLE_VALUE) continue;
        bool held_elsewhere = false;
        Result<HANDLE> file = open_and_lock(held.path, held_elsewhere);
        if (file && !held_elsewhere) held.file = *file;
    }
}

}  // namespace windows
}  // namespace koru::platform
