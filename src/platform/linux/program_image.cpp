#include "platform/program_image.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/linux/own_environment.h"
#include "platform/thread_name.h"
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

namespace {

// Names the processes that the replaced image had started, for the new image to end.
constexpr const char* kInheritedChildren = "KORU_INHERITED_CHILDREN";

// The parent's process id from /proc/<pid>/stat ("pid (name) state ppid ..."; the name
// may hold blanks and parentheses, so the fields are counted from the last ")"). A
// process that ends while it is looked at has none: its file then fails to read (a
// stream would throw there).
std::optional<long> parent_of(const std::filesystem::path& proc_entry) {
    const int fd = ::open((proc_entry / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string stat;
    char chunk[512];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) != 0) {
        if (n > 0) {
            stat.append(chunk, static_cast<std::size_t>(n));
        } else if (errno != EINTR) {
            break;
        }
    }
    ::close(fd);
    if (n != 0) return std::nullopt;
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    char state = 0;
    long parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) != 2) return std::nullopt;
    return parent;
}

bool all_digits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// The processes whose parent is this one.
std::vector<pid_t> child_processes() {
    const pid_t self = ::getpid();
    std::vector<pid_t> children;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!all_digits(name) || name.size() > 9) continue;
        if (parent_of(it->path()) == self) children.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return children;
}

bool reaped(pid_t child) {
    const pid_t r = ::waitpid(child, nullptr, WNOHANG);
    return r == child || (r < 0 && errno == ECHILD);
}

// Asks each child to end, waits a little, then kills those still there; every one is
// waited for, so none stays behind as a zombie.
void end_and_reap(std::vector<pid_t> children) {
    for (pid_t child : children) ::kill(child, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (true) {
        std::erase_if(children, reaped);
        if (children.empty() || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (pid_t child : children) {
        ::kill(child, SIGKILL);
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace

void end_inherited_child_processes() {
    const char* listed = std::getenv(kInheritedChildren);
    if (listed == nullptr) return;
    std::vector<pid_t> children;
    const std::string text = listed;
    ::unsetenv(kInheritedChildren);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string pid = text.substr(start, comma - start);
        start = comma + 1;
        // Only those that are still ours: a number is no proof by itself.
        if (all_digits(pid) && pid.size() <= 9 && parent_of("/proc/" + pid) == ::getpid())
            children.push_back(static_cast<pid_t>(std::stol(pid)));
    }
    if (children.empty()) return;
    try {
        std::thread([children] {
            set_current_thread_name("koru-reap");
            end_and_reap(children);
        }).detach();
    } catch (const std::system_error&) {
        end_and_reap(children);
    }
}

Status replace_process(const std::filesystem::path& program, const std::vector<std::string>& args) {
    // The children stay while this image runs: when the new one cannot start, the pages
    // that show the failure still have their web processes. The new image is told
    // which they are and ends them.
    std::string children;
    for (pid_t child : child_processes()) {
        children += children.empty() ? "" : ",";
        children += std::to_string(child);
    }
    // The new image starts from the user's environment, as a start by the user would:
    // what this image set for itself, it sets again (and so keeps out of what it opens).
    std::vector<std::string> environment;
    const std::string variable = std::string(kInheritedChildren) + "=";
    for (std::string& entry : environment_for_opened_programs())
        if (std::string_view(entry).substr(0, variable.size()) != variable) environment.push_back(std::move(entry));
    if (!children.empty()) environment.push_back(variable + children);

    std::vector<std::string> copy = args;
    if (copy.empty()) copy.push_back(program.string());
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::fflush(nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    return Err(os_error_text(errno));
}

std::string release_platform_name() {
    struct utsname names {};
    if (::uname(&names) != 0) return "linux-unknown";
    return std::string("linux-") + names.machine;
}

}  // namespace koru::platform
