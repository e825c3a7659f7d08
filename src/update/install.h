// Installing a verified release package over the per-user install the running program
// came from: unpack beside it, check, mark, swap the folders, keep the old one as
// "<root>.previous" until the new program has started once. Called by the updater on
// its task thread, and at start-up (on the main thread) to tidy what an update left.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace koru::update {

// The marker file at the top of a per-user install; its one line is the version.
inline constexpr std::string_view kUserInstallMarker = ".koru-user-install";
// Written into the tree when the program is built: its version, and the list of its
// files ("<size> <path>" a line, the paths below the tree's top).
inline constexpr std::string_view kTreeVersionFile = "share/koru/version";
inline constexpr std::string_view kTreeManifestFile = "share/koru/manifest";

struct UserInstall {
    std::filesystem::path root;     // e.g. ~/.local/opt/koru
    std::filesystem::path program;  // root/bin/koru
};

enum class InstallKind {
    user,        // a per-user install this program may replace
    system,      // the package manager's (under /usr, or not writable)
    build_tree,  // a build folder of the source
    unknown,     // the running program's image could not be found
};

struct LocatedInstall {
    InstallKind kind = InstallKind::unknown;
    UserInstall user;     // for InstallKind::user
    std::string problem;  // for InstallKind::unknown
};

// What kind of install the program whose image is `image` belongs to. A per-user
// install carries the marker, lies outside the system's own folders and can be written
// by the user. An image inside "<root>.previous" (moved there by another process's
// update while it ran) belongs to the install at "<root>".
LocatedInstall locate_install(const std::filesystem::path& image);

// Why an install of `kind` cannot be updated to `version` here, and how it is updated
// instead: a system install through its package manager or the new version's .deb, a
// build tree with git pull and ./scripts/run.
std::string cannot_update_text(const LocatedInstall& located, std::string_view version);

// The per-user install at `image`, or the text of cannot_update_text.
Result<UserInstall> locate_user_install(const std::filesystem::path& image, std::string_view version = {});

// The install of this process, located from its image the first time it is asked
// (start-up asks first, before any update) and the same for the rest of the process:
// after a swap the running image lies in the previous folder, which is never the
// install.
const LocatedInstall& this_process_install();

// "<root>.previous", where the replaced install waits until the new one has started.
std::filesystem::path previous_install_path(const UserInstall& install);

// How long an install waits for another process's swap beside the same install: a
// swap takes a second or two, a slow disk that finishes a cut-short move some more.
inline constexpr std::chrono::seconds kSwapLockLimit{30};

// Places where tests stop or steer an install.
struct InstallSeams {
    std::function<void(std::size_t entries)> after_unpack_entry;
    std::function<void()> before_swap;
    std::chrono::milliseconds swap_lock_limit = kSwapLockLimit;
    // Take the road of a file system that cannot exchange two names.
    bool without_exchange = false;
    // On that road, after each file moved into the install.
    std::function<void(std::size_t moved)> after_move;
};

// Unpacks `package` into a locked temporary folder beside the root, checks that the
// package is `version` by its own record, that `version` is newer than
// `running_version`, and that the tree is whole by its list of files (which names
// bin/koru), writes the marker, flushes it all to disk and swaps it in. A package that
// is not the version offered fails with "The signature verification failed". The swap
// waits for another process's swap beside the install (at most `swap_lock_limit`) and
// happens only when `version` is also newer than what the install holds by then: of
// two updates at once, the newer one stays, and one that finds its own version already
// installed is done without a swap. A failure at any step leaves the old install in
// place and startable, and so does a crash or a power cut.
//
// Where names cannot be exchanged in one step, the install folder stays and the new
// files are moved into it one at a time, the program last, each replacing its old
// copy in one step; an unfinished move is completed by the next start.
Status install_package(const UserInstall& install, const std::filesystem::path& package, std::string_view version,
                       std::string_view running_version, const InstallSeams& seams = {});

// At start (main thread): removes downloaded packages, and the unpack folders and the
// staging folders of scripts/install whose process has ended, completes a move into
// this install that a crash cut short, and, once the new version has started, removes
// the previous folder.
void tidy_up_updates_at_start();

}  // namespace koru::update
