// Folder operations for replacing a whole install: private temporary folders that
// carry a lock while their process uses them, removing such folders once their process
// has ended, an atomic exchange of two folders' names, and flushing a folder's entries
// to disk. Called by the updater on its task thread and by its start-up tidy on the
// main thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "util/result.h"

namespace koru::platform {

struct LockedFolder;

// An advisory lock on a folder, held by this process until the object goes, and let go
// by the system when the process ends in any way. Only koru's own folder users ask for
// it; it keeps nobody else out.
class FolderLock {
public:
    // Waits until the lock on `folder` is free and takes it; nothing when another
    // process still holds it after `limit`.
    static Result<std::unique_ptr<FolderLock>> wait_for(const std::filesystem::path& folder,
                                                        std::chrono::milliseconds limit);
    // Takes the lock when no process holds it; nothing when one does.
    static Result<std::unique_ptr<FolderLock>> try_take(const std::filesystem::path& folder);
    // On a file system that keeps no such locks, both give a lock that guards nothing.

    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // True while the folder that was locked is still the one named `folder` (it has not
    // been removed or replaced since).
    bool still_at(const std::filesystem::path& folder) const;

    // False for the lock of a file system that keeps none.
    bool guards() const { return guards_; }

private:
    friend Result<LockedFolder> make_locked_private_folder(const std::filesystem::path& parent, std::string_view prefix);
    FolderLock(int fd, bool guards) : fd_(fd), guards_(guards) {}
    int fd_;
    bool guards_;
};

// A new empty folder named `prefix` plus six random characters in `parent`, open only
// to the current user (mode 0700), with its lock held by `lock` from before any other
// process could take it.
struct LockedFolder {
    std::filesystem::path path;
    std::shared_ptr<FolderLock> lock;
};
Result<LockedFolder> make_locked_private_folder(const std::filesystem::path& parent, std::string_view prefix);

// Removes `folder` and everything in it when it is a real folder (not a link) of the
// current user whose lock no process holds, that is, when the process that made it has
// ended. False, with nothing removed, when it is in use, someone else's, or the file
// system keeps no locks (it cannot be told apart from one in use).
Result<bool> remove_folder_if_abandoned(const std::filesystem::path& folder);

// Exchanges the names of `a` and `b` in one step. True when done; false when the file
// system cannot exchange names (the caller then takes another road); a failure for any
// other reason.
Result<bool> exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// Flushes the entries of `folder` (names created, renamed or removed in it) to disk.
Status flush_folder_to_disk(const std::filesystem::path& folder);

}  // namespace koru::platform
