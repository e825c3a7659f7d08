/*
 * Starts a helper program with posix_spawnp, with its stdin and stdout on close-on-exec pipes, and
 * talks to it in lines. send writes whole lines. expect reads stdout into buffer_ and splits it at
 * line feeds. finish polls waitpid. The destructor closes stdin, sends SIGTERM and waits through
 * finish, using SIGKILL if needed, and closes stdout last.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace koru::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    int in[2], out[2];
    // On an empty argv or a failed pipe, pid_ stays -1, so started() is false and the destructor
    // only closes what was set.
    if (argv.empty() || ::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only the child's copies become 0 and 1; the originals are close-on-exec, so the child holds
    // no stray pipe end and sees end of file once to_child_ closes.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp, args;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawnp takes writable char pointers, so the arguments are copied into strings that
    // outlive the call.
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
}

ChildProcess::~ChildProcess() {
    if (to_child_ >= 0) ::close(to_child_);
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // A program that cannot end on its own (a sound server stuck on a client, a
        // starved machine) must not hold the test past its own limits.
        if (!finish(std::chrono::seconds(20))) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    if (from_child_ >= 0) ::close(from_child_);
}

void ChildProcess::send(const std::string& line) {
    const std::string l = line + "\n";
    std::size_t done = 0;
    while (done < l.size()) {
        const ssize_t n = ::write(to_child_, l.data() + done, l.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::optional<std::string> ChildProcess::expect(const std::string& kind, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Buffered lines are checked before any read, and every line examined is consumed, so
        // lines of other kinds are gone for later calls.
        for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
            const std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            const auto tab = line.find('\t');
            // A line with no tab is all kind and yields empty text; "ready" matches kind "ready"
            // and gives "".
            if (line.substr(0, tab) == kind) return tab == std::string::npos ? "" : line.substr(tab + 1);
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd pfd{from_child_, POLLIN, 0};
        // A poll timeout or error loops back to the deadline check.
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[65536];
        const ssize_t n = ::read(from_child_, chunk, sizeof chunk);
        // End of file or a read error means no further line can arrive.
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::optional<int> ChildProcess::finish(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // Cleared once reaped, so neither later calls nor the destructor wait on or signal
            // that id again.
            pid_ = -1;
            // A child ended by SIGTERM (15) yields 143.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

}  // namespace koru::testing
