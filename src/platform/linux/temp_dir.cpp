/*
 * Returns TMPDIR only when it is an absolute path to an existing directory that is writable and
 * searchable; otherwise it returns /tmp.
 */
#include "platform/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace koru::platform {

std::filesystem::path system_temp_dir() {
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir != nullptr && tmpdir[0] == '/') {
        struct stat st {};
        if (::stat(tmpdir, &st) == 0 && S_ISDIR(st.st_mode) && ::access(tmpdir, W_OK | X_OK) == 0)
            return std::filesystem::path(tmpdir);
    }
    return std::filesystem::path("/tmp");
}

}  // namespace koru::platform
