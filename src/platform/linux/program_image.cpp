#include "platform/program_image.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "util/os_error.h"

namespace koru::platform {

Result<std::filesystem::path> running_program_image() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n < 0) return Err("実行ファイルの場所が分かりません: " + os_error_text(errno));
    if (static_cast<std::size_t>(n) >= sizeof buffer)
        return Err("実行ファイルの場所が分かりません: " + os_error_text(ENAMETOOLONG));
    return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(n)));
}

}  // namespace koru::platform
