// The tray icon's private folder "koru-tray-<pid>" in the user's runtime folder
// (StatusNotifier hosts that prefer an icon name look it up in the folder the item
// names). Made by the desktop shell when it creates the tray; removed again when the
// program quits; folders that earlier runs left behind (their process no longer runs)
// are cleared before a new one is made.
// Main thread of the shell.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

namespace koru::shell {

// "koru-tray-<pid>" for `pid`.
std::string tray_icon_folder_name(pid_t pid);

// The pid that a folder name of this kind carries; nullopt for any other name.
std::optional<pid_t> tray_icon_folder_pid(const std::string& name);

// Removes every "koru-tray-<pid>" folder in `runtime_dir` whose process is not running
// (the folder of a running copy, or any other entry, is left alone).
void clear_stale_tray_icon_folders(const std::filesystem::path& runtime_dir);

// Removes `folder` and what it holds; nothing when it is not there.
void remove_tray_icon_folder(const std::filesystem::path& folder);

}  // namespace koru::shell
