#include "platform/detached_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/linux/own_environment.h"
#include "util/os_error.h"

namespace koru::platform {
namespace {

bool is_executable_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Resolved before forking: after fork() only async-signal-safe calls are allowed.
Result<std::string> resolve_program(const std::string& program) {
    if (program.empty()) return Err(os_error_text(ENOENT));
    if (program.find('/') != std::string::npos) return program;
    const char* path_var = std::getenv("PATH");
    std::string_view dirs = path_var != nullptr ? path_var : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const std::size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        if (dir.empty()) dir = ".";  // an empty PATH entry is the current folder
        std::string candidate;
        candidate.reserve(dir.size() + 1 + program.size());
        candidate.append(dir);
        candidate += '/';
        candidate += program;
        if (is_executable_file(candidate)) return candidate;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return Err(os_error_text(ENOENT));
}

[[noreturn]] void report_and_exit(int report_fd, int error_number) {
    ssize_t ignored = ::write(report_fd, &error_number, sizeof error_number);
    (void)ignored;
    ::_exit(127);
}

[[noreturn]] void exec_program(const char* path, char* const* argv, char* const* envp, int report_fd) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);

    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) report_and_exit(report_fd, errno);
    for (int fd = 0; fd <= 2; ++fd)
        if (::dup2(null_fd, fd) < 0) report_and_exit(report_fd, errno);
#ifdef SYS_close_range
    // Nothing of ours beyond the standard streams reaches the program.
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
    ::execve(path, argv, envp);
    report_and_exit(report_fd, errno);
}

}  // namespace

Status start_detached(const std::string& program, const std::vector<std::string>& args) {
    auto path = resolve_program(program);
    if (!path) return Err(path.error());

    std::vector<std::string> strings;
    strings.push_back(program);
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    // The user's environment, without what koru set for itself alone.
    std::vector<std::string> environment = environment_for_opened_programs();
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The grandchild reports a failed exec through this pipe; a successful exec closes
    // its end (close-on-exec), so the parent reads nothing.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return Err(os_error_text(errno));

    const pid_t child = ::fork();
    if (child < 0) {
        const int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        return Err(os_error_text(e));
    }
    if (child == 0) {
        // The intermediate child leaves at once, so the program is adopted by init and
        // never becomes a zombie of ours.
        ::close(report[0]);
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild < 0) report_and_exit(report[1], errno);
        if (grandchild == 0) exec_program(path->c_str(), argv.data(), envp.data(), report[1]);
        ::_exit(0);
    }

    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int child_error = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &child_error, sizeof child_error);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof child_error)) return Err(os_error_text(child_error));
    return {};
}

Status open_web_link(const std::string& url) { return start_detached("xdg-open", {url}); }

}  // namespace koru::platform
