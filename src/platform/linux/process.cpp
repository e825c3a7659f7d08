#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "util/os_error.h"
#include "util/road_trace.h"

extern char** environ;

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

// The niceness a program started from this thread gets: 10 steps below the caller's
// own, as nice(10) would give it.
int lowered_niceness() {
    errno = 0;
    int own = ::getpriority(PRIO_PROCESS, 0);  // this thread's niceness
    if (own == -1 && errno != 0) own = 0;
    return std::min(own + 10, 19);
}

// What the child does between the fork and the exec, filled in by the parent. The
// child shares the parent's memory until the exec: it only reads this and writes
// `failure`.
struct ChildSetup {
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* working_dir;
    int out_fd;
    int err_fd;
    std::optional<int> niceness;  // none: the caller's own
    volatile int failure = 0;     // the error number of the step that failed
};

[[noreturn]] void child_failed(ChildSetup& s, int e) {
    s.failure = e != 0 ? e : EINVAL;
    ::_exit(127);
}

// The child's side: only async-signal-safe calls, and no return.
[[noreturn]] void become_program(ChildSetup& s) {
    auto fail = [&s](int e) { child_failed(s, e); };
    // A clean signal state whatever the parent's threads set up (an ignored SIGPIPE,
    // for one, would otherwise survive the exec); the mask was blocked for the fork.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        (void)::sigaction(sig, &dfl, nullptr);  // refused for the C library's own: fine
    }
    // Its own process group, so that a run that has to be stopped takes along whatever
    // the program started.
    if (::setpgid(0, 0) != 0) fail(errno);
    // Set here, before the program's first instruction, and for its threads to come.
    // A niceness that cannot be set is no reason to fail.
    if (s.niceness) (void)::setpriority(PRIO_PROCESS, 0, *s.niceness);
    if (::chdir(s.working_dir) != 0) fail(errno);
    const int in = ::open("/dev/null", O_RDONLY);
    if (in < 0) fail(errno);
    if (in != STDIN_FILENO) {
        if (::dup2(in, STDIN_FILENO) < 0) fail(errno);
        ::close(in);
    }
    if (::dup2(s.out_fd, STDOUT_FILENO) < 0 || ::dup2(s.err_fd, STDERR_FILENO) < 0) fail(errno);
    // Nothing of ours beyond the three standard streams reaches the program, also no
    // descriptor that a library opened without close-on-exec.
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
#endif
    {
        for (int fd = 3; fd < 65536; ++fd) ::close(fd);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(s.program, s.argv, s.envp);
    child_failed(s, errno);
}

// Starts the program without copying this (multi-threaded) process: the child shares
// the parent's memory until the exec (vfork), so the start costs the same however large
// the program is, and this thread waits only until the exec has happened. Unlike
// posix_spawn this sets the child's niceness inside the child, so that it runs below
// normal from its first instruction without a helper thread of lowered priority.
// Returns the child's pid, or the error text.
Result<pid_t> spawn_child(ChildSetup& setup) {
    // No signal handler may run in the child while it borrows this thread's stack.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::vfork();
    if (pid == 0) become_program(setup);
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return Err(os_error_text(fork_error));
    if (setup.failure != 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return Err(os_error_text(setup.failure));
    }
    return pid;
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

    Fd out_r, out_w, err_r, err_w;
    if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) return Err(os_error_text(errno));

    const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
    ChildSetup setup{program_text.c_str(), argv.data(), environ, working_dir.c_str(), out_w.get(), err_w.get(),
                     std::nullopt};
    if (options.below_normal_priority) setup.niceness = lowered_niceness();
    road_mark("spawning");
    auto spawned = spawn_child(setup);
    road_mark("spawned");
    if (!spawned) return Err(spawned.error());
    const pid_t pid = *spawned;
    out_w.reset();
    err_w.reset();

    Fd pidfd(open_pidfd(pid));
    ProcessOutcome outcome;
    bool reaped = false;
    char buffer[65536];

    road_mark("pipes-watched");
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
    road_mark("reaped");
    return outcome;
}

}  // namespace koru::platform
