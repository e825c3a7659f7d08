#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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
#include <system_error>
#include <thread>

#include "util/os_error.h"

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

// posix_spawn attributes and file actions that free themselves.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    int failed = 0;  // the first error while setting up; 0 when ready
    SpawnSetup() {
        const int a = ::posix_spawnattr_init(&attr);
        const int b = ::posix_spawn_file_actions_init(&actions);
        failed = a != 0 ? a : b;
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    void check(int rc) {
        if (failed == 0 && rc != 0) failed = rc;
    }
};

// Starts the program without copying this (multi-threaded) process: posix_spawn
// shares the parent's memory until the exec, so the start costs the same however
// large the program is. Returns the child's pid, or the error number.
Result<pid_t> spawn_child(const char* program, char* const* argv, const char* working_dir, int out_fd,
                          int err_fd) {
    SpawnSetup s;
    // Its own process group, so that a run that has to be stopped takes along whatever
    // the program started; a clean signal state whatever the parent's threads set up
    // (an ignored SIGPIPE, for one, would otherwise survive the exec).
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    s.check(::posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                    POSIX_SPAWN_SETSIGDEF));
    s.check(::posix_spawnattr_setpgroup(&s.attr, 0));
    s.check(::posix_spawnattr_setsigmask(&s.attr, &none));
    s.check(::posix_spawnattr_setsigdefault(&s.attr, &all));
    // The file actions run in this order in the child, before the exec.
    s.check(::posix_spawn_file_actions_addchdir_np(&s.actions, working_dir));
    s.check(::posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
    s.check(::posix_spawn_file_actions_adddup2(&s.actions, out_fd, STDOUT_FILENO));
    s.check(::posix_spawn_file_actions_adddup2(&s.actions, err_fd, STDERR_FILENO));
    // Nothing of ours beyond the three standard streams reaches the program, also no
    // descriptor that a library opened without close-on-exec.
    s.check(::posix_spawn_file_actions_addclosefrom_np(&s.actions, 3));
    if (s.failed != 0) return Err(os_error_text(s.failed));

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program, &s.actions, &s.attr, argv, environ);
    if (rc != 0) return Err(os_error_text(rc));
    return pid;
}

// Starts the program 10 steps of niceness below the caller, as nice(10) in the child
// would. posix_spawn has no attribute for niceness, and setting it on the child's pid
// afterwards would let the program's first moments run at normal priority; so the
// spawn is made from a short-lived thread that lowers its own priority first: niceness
// belongs to a thread on Linux and a child starts with its parent thread's. The
// caller's thread keeps its priority. A niceness that cannot be set is no reason to fail.
Result<pid_t> spawn_child_below_normal(const char* program, char* const* argv, const char* working_dir, int out_fd,
                                       int err_fd) {
    errno = 0;
    int own = ::getpriority(PRIO_PROCESS, 0);  // this thread's niceness
    if (own == -1 && errno != 0) own = 0;
    const int lowered = std::min(own + 10, 19);
    std::optional<Result<pid_t>> spawned;
    try {
        std::thread spawner([&] {
            (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), lowered);
            spawned = spawn_child(program, argv, working_dir, out_fd, err_fd);
        });
        spawner.join();
    } catch (const std::system_error& e) {
        return Err(os_error_text(e.code().value()));
    }
    return std::move(*spawned);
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
    auto spawned = options.below_normal_priority
                       ? spawn_child_below_normal(program_text.c_str(), argv.data(), working_dir.c_str(),
                                                  out_w.get(), err_w.get())
                       : spawn_child(program_text.c_str(), argv.data(), working_dir.c_str(), out_w.get(),
                                     err_w.get());
    if (!spawned) return Err(spawned.error());
    const pid_t pid = *spawned;
    out_w.reset();
    err_w.reset();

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
