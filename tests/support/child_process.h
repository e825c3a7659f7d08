// ChildProcess: a helper program started by a test (a player feeding the null sink, a
// text field, a terminal, a model writer), its standard input and output on pipes, the
// test's environment plus `extra_env`. Ended with SIGTERM and waited for when the test
// is done with it. Output lines of the form "kind<TAB>text" can be awaited by kind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace koru::testing {

class ChildProcess {
public:
    // `argv[0]` is looked up in PATH unless it holds a slash.
    explicit ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Writes `line` and a line feed to the program's standard input.
    void send(const std::string& line);

    // The text after the tab of the next output line whose kind (the part before the
    // tab) is `kind`; lines of other kinds are passed over. Nothing after `timeout`.
    std::optional<std::string> expect(const std::string& kind,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Waits up to `limit` for the program to end; its exit code (128 + signal when a
    // signal ended it), or nothing when it is still running.
    std::optional<int> finish(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string buffer_;
};

}  // namespace koru::testing
