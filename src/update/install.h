// Installing a verified release package over the per-user install the running program
// came from: unpack beside it, check, mark, swap the folders, keep the old one as
// "<root>.previous" until the new program has started once. Called by the updater on
// its task thread, and at start-up (on the main thread) to drop the previous folder.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace koru::update {

// The marker file at the top of a per-user install; its one line is the version.
inline constexpr std::string_view kUserInstallMarker = ".koru-user-install";

struct UserInstall {
    std::filesystem::path root;     // e.g. ~/.local/opt/koru
    std::filesystem::path program;  // root/bin/koru
};

// The per-user install whose bin/koru is `image`, which carries the marker and which
// the user can write, outside the system's own folders. Otherwise a text telling how
// to update this kind of install: a system install (/usr, or not writable) through its
// package manager, a build tree with git pull and ./scripts/run.
Result<UserInstall> locate_user_install(const std::filesystem::path& image);

// "<root>.previous", where the replaced install waits until the new one has started.
std::filesystem::path previous_install_path(const UserInstall& install);

// Unpacks `package` into a temporary folder beside the root, checks that it holds
// bin/koru, writes the marker with `version`, and swaps it in. A failure at any step
// leaves the old install in place and startable. `before_swap`, when given, runs right
// before the swap (tests stop the process there).
Status install_package(const UserInstall& install, const std::filesystem::path& package, std::string_view version,
                       const std::function<void()>& before_swap = {});

// At start: when the running program is a per-user install with a previous folder
// left by an update, removes that folder (the new version has now started once).
void remove_previous_install_at_start();

}  // namespace koru::update
