/*
 * Names, recognises and removes the per-process folders that hold the tray icon.
 * clear_stale_tray_icon_folders scans the runtime directory, keeps folders whose process still
 * runs, and removes the others only if they are real directories.
 */
#include "shell/tray_icon_folder.h"

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <system_error>

namespace koru::shell {

namespace {

constexpr std::string_view kPrefix = "koru-tray-";

// Signal 0 sends nothing and only checks that the process exists.
bool process_running(pid_t pid) {
    // EPERM: it runs, as another user.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

std::string tray_icon_folder_name(pid_t pid) { return std::string(kPrefix) + std::to_string(pid); }

std::optional<pid_t> tray_icon_folder_pid(const std::string& name) {
    // For example, "koru-tray-123" gives 123. "koru-tray-" alone, "koru-tray-0123", "koru-tray-+5"
    // and "koru-tray-12x" all give nullopt.
    if (name.size() <= kPrefix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
    const char* first = name.data() + kPrefix.size();
    const char* last = name.data() + name.size();
    if (*first < '1' || *first > '9') return std::nullopt;  // no sign, no leading zero
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(first, last, pid);
    // A number too large for pid_t sets ec and is rejected too.
    if (ec != std::errc() || end != last || pid <= 0) return std::nullopt;
    return pid;
}

void clear_stale_tray_icon_folders(const std::filesystem::path& runtime_dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(runtime_dir, ec), end;
    // An error opening or advancing the directory ends the scan silently.
    for (; !ec && it != end; it.increment(ec)) {
        const std::optional<pid_t> pid = tray_icon_folder_pid(it->path().filename().string());
        if (!pid || process_running(*pid)) continue;
        // Only a real folder of ours; a link of that name is not followed.
        std::error_code type_ec;
        if (!std::filesystem::is_directory(std::filesystem::symlink_status(it->path(), type_ec))) continue;
        remove_tray_icon_folder(it->path());
    }
}

void remove_tray_icon_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    // Checked again here so a direct call never follows a link either. Failures during removal are
    // ignored.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec))) return;
    std::filesystem::remove_all(folder, ec);
}

}  // namespace koru::shell
