// The fixture of the tests that start the program as a user does: one test at a time
// on the test X display, a session bus of the test's own, a home of its own, and the
// program's windows seen through Xlib. Used by the program's and the tray's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell_env.h"
#include "support/temp_home.h"
#include "support/x_display_lock.h"

namespace koru::testing {

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_test_display()) GTEST_SKIP() << "no test X display (KORU_TEST_DISPLAY)";
        lock_.emplace();
        bus_.emplace();
        if (!bus_->ok()) GTEST_SKIP() << "dbus-daemon could not start a private session bus";
        if (!x_.display()) GTEST_SKIP() << "cannot open the X display";
    }

    Window wait_window(Program& p, const std::string& title) {
        Window w = 0;
        wait_until([&] { return (w = x_.find(p.pid(), title)) != 0 && x_.viewable(w); });
        return w;
    }

    // The window once it exists, shown or not (the idle HUD is hidden without a compositor).
    Window wait_created(Program& p, const std::string& title) {
        Window w = 0;
        wait_until([&] { return (w = x_.find(p.pid(), title)) != 0; });
        return w;
    }

    // Closing hid the window and kept the program: the window is still there, unmapped.
    // (Had the close ended the program, its windows would be gone, never just unmapped.)
    bool closed_to_hidden(Program& p, Window w) {
        return wait_until([&] { return x_.exists(w) && !x_.viewable(w); }, std::chrono::seconds(10)) && p.running();
    }

    void quit_through_tray(Program& p) {
        ASSERT_TRUE(wait_until([&] { return click_tray_item(bus_->address(), "終了"); }, std::chrono::seconds(10)))
            << p.err();
        EXPECT_EQ(p.wait_exit(), std::optional<int>(0)) << p.err();
    }

    TempHome home_;
    std::optional<XDisplayLock> lock_;
    std::optional<PrivateBus> bus_;
    XWindows x_;
};

// How many times the program has written `line` (with its line feed) to standard output.
inline int times_said(const Program& p, const std::string& line) {
    const std::string out = p.out();
    const std::string whole = line + "\n";
    int count = 0;
    for (std::size_t at = out.find(whole); at != std::string::npos; at = out.find(whole, at + whole.size())) ++count;
    return count;
}

// Waits until the program has written `line` at least `times` times.
inline bool wait_said(const Program& p, const std::string& line, int times = 1,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_until([&] { return times_said(p, line) >= times; }, limit);
}

// The program with a runtime folder of the test's own, so its tray folder can be seen.
class ProgramWithRuntime {
public:
    explicit ProgramWithRuntime(std::vector<std::string> args = {})
        : runtime_(make_temp_dir("koru-runtime")),
          program_(std::move(args), {}, {{"XDG_RUNTIME_DIR", runtime_.string()}}) {}
    ~ProgramWithRuntime() {
        std::error_code ec;
        std::filesystem::remove_all(runtime_, ec);
    }
    Program& operator*() { return program_; }
    Program* operator->() { return &program_; }
    std::filesystem::path tray_folder() const { return runtime_ / ("koru-tray-" + std::to_string(program_.pid())); }
    const std::filesystem::path& runtime() const { return runtime_; }

private:
    std::filesystem::path runtime_;
    Program program_;
};

}  // namespace koru::testing
