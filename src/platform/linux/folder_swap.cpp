#include "platform/folder_swap.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "util/os_error.h"

namespace koru::platform {

Result<std::filesystem::path> make_private_folder(const std::filesystem::path& parent, std::string_view prefix) {
    std::string name = (parent / std::string(prefix)).string() + "XXXXXX";
    if (::mkdtemp(name.data()) == nullptr)
        return Err("一時フォルダーを作れません: " + os_error_text(errno));
    return std::filesystem::path(name);
}

Result<bool> exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return false;
    return Err("フォルダーを入れ替えられません: " + os_error_text(errno));
}

}  // namespace koru::platform
