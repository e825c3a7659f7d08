/*
 * Locks, creates, removes, swaps and flushes folders on Linux. Each folder is opened as a
 * descriptor that never follows a final link and is locked with flock. Comparing device and inode
 * confirms that the path still names the descriptor's folder once it is locked. FolderLock either
 * polls for the lock or tries once, and private folders are made with mkdtemp and locked before
 * they are handed out. An abandoned folder is removed only while this process holds its lock, and
 * two paths are exchanged in one step where the kernel allows it.
 */
#include "platform/folder_swap.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "util/os_error.h"

namespace koru::platform {
namespace {

int open_folder(const std::filesystem::path& folder) {
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Uses lstat, so a link now standing at the path never matches; any stat failure also reads as a
// different folder.
bool same_folder(int fd, const std::filesystem::path& folder) {
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0 || ::lstat(folder.c_str(), &named) != 0) return false;
    return S_ISDIR(named.st_mode) && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

enum class Taken { held, busy, unsupported };

// Takes the lock without waiting for it.
Taken take_lock(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return Taken::busy;
        // Any other error, such as a file system without flock, reads as unsupported; callers
        // still hand out a FolderLock, marked as not held.
        return Taken::unsupported;
    }
    return Taken::held;
}

struct Opened {
    int fd = -1;
    Taken taken = Taken::busy;
};

Result<Opened> open_and_lock(const std::filesystem::path& folder) {
    const int fd = open_folder(folder);
    if (fd < 0) return Err("フォルダーを開けません: " + folder.string() + ": " + os_error_text(errno));
    const Taken taken = take_lock(fd);
    if (taken == Taken::busy) {
        ::close(fd);
        // An fd of -1 marks a busy lock; try_take turns it into an empty pointer rather than an
        // error.
        return Opened{};
    }
    return Opened{fd, taken};
}

}  // namespace

Result<std::unique_ptr<FolderLock>> FolderLock::wait_for(const std::filesystem::path& folder,
                                                          std::chrono::milliseconds limit) {
    const int fd = open_folder(folder);
    if (fd < 0) return Err("フォルダーを開けません: " + folder.string() + ": " + os_error_text(errno));
    // flock cannot wait with a limit: ask again and again until it is free or the
    // time is up.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const Taken taken = take_lock(fd);
        // Unsupported also ends the wait at once, since polling would never change it.
        if (taken != Taken::busy) return std::unique_ptr<FolderLock>(new FolderLock(fd, taken == Taken::held));
        // The check follows an attempt, so a zero limit still tries once; with 120 ms the tries
        // come at about 0, 50, 100 and 150 ms.
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::close(fd);
    // An empty pointer without an error means the lock stayed busy for the whole limit.
    return std::unique_ptr<FolderLock>();
}

Result<std::unique_ptr<FolderLock>> FolderLock::try_take(const std::filesystem::path& folder) {
    Result<Opened> opened = open_and_lock(folder);
    if (!opened) return Err(opened.error());
    if (opened->fd < 0) return std::unique_ptr<FolderLock>();
    return std::unique_ptr<FolderLock>(new FolderLock(opened->fd, opened->taken == Taken::held));
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

bool FolderLock::still_at(const std::filesystem::path& folder) const { return same_folder(fd_, folder); }

Result<LockedFolder> make_locked_private_folder(const std::filesystem::path& parent, std::string_view prefix) {
    // A start-up tidy of another koru may take a new folder's lock in the moment before
    // ours, and remove the folder: then the next name is tried.
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::string name = (parent / std::string(prefix)).string() + "XXXXXX";
        if (::mkdtemp(name.data()) == nullptr) return Err("一時フォルダーを作れません: " + os_error_text(errno));
        const std::filesystem::path path(name);
        const int fd = open_folder(path);
        // The folder may already be gone, removed by that tidy, so another name is made.
        if (fd < 0) continue;
        const Taken taken = take_lock(fd);
        if (taken != Taken::busy && same_folder(fd, path))
            return LockedFolder{path, std::shared_ptr<FolderLock>(new FolderLock(fd, taken == Taken::held))};
        ::close(fd);
    }
    return Err("一時フォルダーを作れません: " + parent.string());
}

Result<bool> remove_folder_if_abandoned(const std::filesystem::path& folder) {
    const int fd = open_folder(folder);
    if (fd < 0) return false;  // gone, a link, or not a folder
    struct stat st {};
    // Only folders of this user whose lock is free here are removed; a lock held elsewhere means
    // the folder is in use.
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || take_lock(fd) != Taken::held ||
        !same_folder(fd, folder)) {
        ::close(fd);
        return false;
    }
    std::error_code ec;
    // Removal goes by path while the descriptor keeps the lock, after same_folder showed the path
    // still names that folder.
    std::filesystem::remove_all(folder, ec);
    ::close(fd);
    if (ec) return Err(os_error_text(ec));
    return true;
}

Result<bool> exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
    // False means this kernel or file system cannot exchange paths in one step, and the caller
    // must fall back to another way.
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return false;
    return Err("フォルダーを入れ替えられません: " + os_error_text(errno));
}

Status flush_folder_to_disk(const std::filesystem::path& folder) {
    const int fd = open_folder(folder);
    if (fd < 0) return Err(folder.string() + ": " + os_error_text(errno));
    // Stays a success when fsync fails with EINVAL or EROFS.
    Status done;
    // Some file systems cannot flush a folder and say so; their entries are as safe as
    // they will get.
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) done = Err(folder.string() + ": " + os_error_text(errno));
    ::close(fd);
    return done;
}

}  // namespace koru::platform
