#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "util/os_error.h"

namespace koru::platform {
namespace {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

bool make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
}

// Only async-signal-safe calls from here on: the parent may have other threads.
[[noreturn]] void child_fail(int report_fd) {
    const int e = errno;
    ssize_t ignored = ::write(report_fd, &e, sizeof e);
    (void)ignored;
    ::_exit(127);
}

[[noreturn]] void run_child(const char* program, char* const* argv, const char* working_dir, bool below_normal,
                            int out_fd, int err_fd, int report_fd) {
    // Its own process group, so that a run that has to be stopped takes along
    // whatever the program started.
    ::setpgid(0, 0);

    // Start from a clean signal state whatever the parent's threads have set up.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);

    if (below_normal) {
        errno = 0;
        (void)::nice(10);  // a niceness that cannot be raised further is no reason to fail
    }
    if (::chdir(working_dir) != 0) child_fail(report_fd);

    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd < 0) child_fail(report_fd);
    if (::dup2(null_fd, STDIN_FILENO) < 0) child_fail(report_fd);
    if (::dup2(out_fd, STDOUT_FILENO) < 0) child_fail(report_fd);
    if (::dup2(err_fd, STDERR_FILENO) < 0) child_fail(report_fd);
#ifdef SYS_close_range
    // Nothing of ours beyond the three standard streams reaches the program; the report
    // pipe is already close-on-exec and stays usable until the exec.
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
    ::execv(program, argv);
    child_fail(report_fd);
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Stops the program and what it started. Once the child itself has been reaped its
// number may belong to someone else: then only its group (which keeps the number
// reserved while any member lives) is signalled.
void kill_group_and_reap(pid_t pid, bool reaped = false) {
    ::kill(-pid, SIGKILL);
    if (reaped) return;
    ::kill(pid, SIGKILL);  // in case the child died before it had its own group
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void record_status(int status, ProcessOutcome& outcome) {
    if (WIFEXITED(status)) {
        outcome.end = ProcessOutcome::End::exited;
        outcome.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.end = ProcessOutcome::End::killed_by_signal;
        outcome.signal = WTERMSIG(status);
    }
}

}  // namespace

Result<ProcessOutcome> run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const ProcessOptions& options) {
    // An argument cannot carry a NUL byte through exec; refuse rather than cut it short.
    for (const auto& a : args) {
        if (a.find('\0') != std::string::npos) return Err(os_error_text(EINVAL));
    }
    const std::string program_text = program.string();
    const std::string working_dir = options.working_dir.string();
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program_text.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    Fd out_r, out_w, err_r, err_w, report_r, report_w;
    if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w) || !make_pipe(report_r, report_w)) {
        return Err(os_error_text(errno));
    }

    const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
    const pid_t pid = ::fork();
    if (pid < 0) return Err(os_error_text(errno));
    if (pid == 0) {
        run_child(program_text.c_str(), argv.data(), working_dir.c_str(), options.below_normal_priority,
                  out_w.get(), err_w.get(), report_w.get());
    }
    // Also set from this side, so the group exists before anything could signal it.
    ::setpgid(pid, pid);
    out_w.reset();
    err_w.reset();
    report_w.reset();

    // The report pipe closes at a successful exec, or carries the child's errno.
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(report_r.get(), &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return Err(os_error_text(child_errno));
    }
    report_r.reset();

    Fd pidfd(open_pidfd(pid));
    ProcessOutcome outcome;
    bool reaped = false;
    char buffer[65536];

    while (out_r.open() || err_r.open() || !reaped) {
        if (!reaped && !pidfd.open()) {
            int status = 0;
            const pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid) {
                record_status(status, outcome);
                reaped = true;
                continue;
            }
            if (w < 0 && errno != EINTR) {
                const int e = errno;
                kill_group_and_reap(pid);
                return Err(os_error_text(e));
            }
        }

        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            kill_group_and_reap(pid, reaped);
            outcome.end = ProcessOutcome::End::timed_out;
            return outcome;
        }
        auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        // Without a process descriptor the child's end is noticed by looking again soon.
        if (!reaped && !pidfd.open()) wait_ms = std::min<long long>(wait_ms, 20);
        wait_ms = std::min<long long>(wait_ms, INT_MAX);

        pollfd fds[3];
        nfds_t count = 0;
        int out_slot = -1, err_slot = -1, pid_slot = -1;
        if (out_r.open()) {
            out_slot = static_cast<int>(count);
            fds[count++] = {out_r.get(), POLLIN, 0};
        }
        if (err_r.open()) {
            err_slot = static_cast<int>(count);
            fds[count++] = {err_r.get(), POLLIN, 0};
        }
        if (!reaped && pidfd.open()) {
            pid_slot = static_cast<int>(count);
            fds[count++] = {pidfd.get(), POLLIN, 0};
        }
        const int ready = ::poll(fds, count, static_cast<int>(wait_ms));
        if (ready < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            kill_group_and_reap(pid);
            return Err(os_error_text(e));
        }

        auto drain = [&](int slot, Fd& fd, std::string& sink) -> bool {
            if (slot < 0 || fds[slot].revents == 0) return true;
            const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
            if (got > 0) {
                sink.append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0) {
                fd.reset();
            } else if (errno != EINTR && errno != EAGAIN) {
                return false;
            }
            return true;
        };
        if (!drain(out_slot, out_r, outcome.out) || !drain(err_slot, err_r, outcome.err)) {
            const int e = errno;
            kill_group_and_reap(pid, reaped);
            return Err(os_error_text(e));
        }
        if (pid_slot >= 0 && fds[pid_slot].revents != 0) {
            int status = 0;
            const pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid) {
                record_status(status, outcome);
                reaped = true;
            } else if (w < 0 && errno != EINTR) {
                const int e = errno;
                kill_group_and_reap(pid);
                return Err(os_error_text(e));
            }
        }
    }
    return outcome;
}

}  // namespace koru::platform
