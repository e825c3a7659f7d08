#include "platform/program_image.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "util/os_error.h"

namespace koru::platform {

Result<std::filesystem::path> running_program_image() {
    std::error_code ec;
    std::filesystem::path image = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Err("実行ファイルの場所が分かりません: " + os_error_text(ec));
    return image;
}

bool folder_writable(const std::filesystem::path& folder) {
    return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

bool in_system_location(const std::filesystem::path& path) {
    const std::string text = path.lexically_normal().string();
    for (const char* prefix : {"/usr/", "/bin/", "/sbin/", "/lib/", "/opt/", "/snap/"})
        if (text.starts_with(prefix)) return true;
    return false;
}

Status replace_process(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::vector<std::string> copy = args;
    if (copy.empty()) copy.push_back(program.string());
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    ::execv(program.c_str(), argv.data());
    return Err(os_error_text(errno));
}

std::string release_platform_name() {
    struct utsname names {};
    if (::uname(&names) != 0) return "linux-unknown";
    return std::string("linux-") + names.machine;
}

}  // namespace koru::platform
