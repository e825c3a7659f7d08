#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "util/os_error.h"

namespace koru::platform {

Result<InstanceLock> take_instance_lock(const std::filesystem::path& path) {
    // Close-on-exec: a restart replaces this image with the new program (execve), which
    // must find the lock free. flock belongs to this open file, not to the process, so
    // the lock goes when the descriptor does, at the end of the process or at that exec.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Err(os_error_text(errno));
    int locked;
    while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked == 0) return InstanceLock::taken;  // the descriptor stays open for good
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return InstanceLock::held_elsewhere;
    return Err(os_error_text(error));
}

}  // namespace koru::platform
