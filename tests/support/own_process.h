// For tests of state the product keeps once per process (the history's connection, the
// session bus connection GLib shares, the key store chosen at the first seal, the shared
// XTest sender): KORU_IN_A_PROCESS_OF_ITS_OWN() at the start of a test, or of its
// fixture's SetUp, runs the test in a fresh copy of this test program when the program
// runs other tests too (a test program run whole, scripts/test-whole), and reports that
// copy's outcome here: its failures as a failure, then the test ends as skipped here.
// Alone in its process (as CTest runs each test), the test simply runs. On Windows it
// always simply runs. Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <string>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#endif

namespace koru::testing {

inline constexpr const char* kOwnProcessVariable = "KORU_TEST_IN_OWN_PROCESS";

// True when the current test should run right here.
inline bool test_runs_here() {
#ifdef _WIN32
    return true;
#else
    if (std::getenv(kOwnProcessVariable) != nullptr) return true;
    return ::testing::UnitTest::GetInstance()->test_to_run_count() <= 1;
#endif
}

// Runs the current test alone in a fresh copy of this program; its exit code (-1 when
// it could not be started) and everything it wrote.
inline int run_current_test_alone(std::string& output) {
#ifdef _WIN32
    (void)output;
    return -1;
#else
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::close(fds[0]);
        ::close(fds[1]);
        ::setenv(kOwnProcessVariable, "1", 1);
        ::execl("/proc/self/exe", "test", filter.c_str(), "--gtest_color=no", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    if (child < 0) {
        ::close(fds[0]);
        return -1;
    }
    char chunk[4096];
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) != 0;) {
        if (n > 0) output.append(chunk, static_cast<std::size_t>(n));
        else if (errno != EINTR) break;
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
}

}  // namespace koru::testing

#define KORU_IN_A_PROCESS_OF_ITS_OWN()                                                                  \
    if (!::koru::testing::test_runs_here()) {                                                           \
        std::string koru_own_output;                                                                    \
        const int koru_own_code = ::koru::testing::run_current_test_alone(koru_own_output);             \
        if (koru_own_code != 0)                                                                          \
            ADD_FAILURE() << "in a process of its own the test ended with " << koru_own_code << ":\n"  \
                          << koru_own_output;                                                            \
        GTEST_SKIP() << "ran in a process of its own ("                                                 \
                     << (koru_own_code != 0                                                             \
                             ? "failed"                                                                 \
                             : koru_own_output.find("[  SKIPPED ]") != std::string::npos ? "skipped there" \
                                                                                        : "passed")     \
                     << ")";                                                                            \
    }
