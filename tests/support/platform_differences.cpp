/*
 * Gives each platform's error texts for a folder standing where a file should go, and probes a
 * given folder for symbolic links and letter case by making a probe file there and removing it
 * again.
 */
#include "support/platform_differences.h"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "util/os_error.h"
#ifdef _WIN32
#include <windows.h>

#include "platform/windows/wide_text.h"
#endif

namespace koru::testing {

std::string folder_in_the_way_error() {
#ifdef _WIN32
    return platform::windows::win32_error_text(ERROR_ACCESS_DENIED);
#else
    return os_error_text(EISDIR);
#endif
}

std::string folder_in_the_way_errno_text() {
#ifdef _WIN32
    return os_error_text(EACCES);
#else
    return os_error_text(EISDIR);
#endif
}

bool can_make_symlinks(const std::filesystem::path& dir) {
    const auto link = dir / ".koru-symlink-probe";
    std::error_code ec;
    // The target need not exist, since a dangling link is enough; failure comes back through ec
    // rather than as an exception.
    std::filesystem::create_symlink("target", link, ec);
    if (ec) return false;
    std::filesystem::remove(link, ec);
    return true;
}

bool names_are_case_sensitive(const std::filesystem::path& dir) {
    const auto lower = dir / ".koru-case-probe";
    { std::ofstream(lower) << "x"; }
    std::error_code ec;
    // The probe was written in lower case, so finding the upper-case name means the folder folds
    // letter case.
    const bool sensitive = !std::filesystem::exists(dir / ".KORU-CASE-PROBE", ec);
    std::filesystem::remove(lower, ec);
    return sensitive;
}

}  // namespace koru::testing
