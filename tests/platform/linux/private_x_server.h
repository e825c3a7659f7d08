// The X server of the key tests, and the test's own hands on it. Key tests press real
// keys: on the shared test display they would land in the windows of other tests
// running at the same time, so they get an X server of their own (one per test
// process) when Xvfb can be started, else use the shared one.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "platform/linux/xinput2_key_hook.h"
#include "support/env_vars.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#undef Status

namespace koru::platform {

class PrivateXServer {
public:
    PrivateXServer() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        const std::string fd_arg = std::to_string(fds[1]);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            const int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd_arg.c_str(), "-nolisten", "tcp", "-noreset", "-screen", "0", "640x480x24",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        if (pid_ < 0) {
            ::close(fds[0]);
            return;
        }
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) {
            display_ = ":" + number;
            display_variable_.set(display_);
        }
    }
    ~PrivateXServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool running() const { return !display_.empty(); }

private:
    pid_t pid_ = -1;
    std::string display_;
    koru::testing::ScopedEnvVar display_variable_{"DISPLAY"};
};

// True when the tests may press keys: the test display is there, and this process has
// an X server of its own on it (DISPLAY is pointed at it) when Xvfb could be started.
inline bool have_display() {
    if (std::getenv("KORU_TEST_DISPLAY") == nullptr || std::getenv("DISPLAY") == nullptr) return false;
    static PrivateXServer server;  // lives until the test process ends
    return true;
}

// Sends keys exactly as told, the way a test user's hands would.
class XTestSender {
public:
    XTestSender() : d_(XOpenDisplay(nullptr)) {}
    ~XTestSender() {
        if (d_) XCloseDisplay(d_);
    }
    void key(unsigned keycode, bool press) {
        XTestFakeKeyEvent(d_, keycode, press ? True : False, CurrentTime);
        XSync(d_, False);
    }
    void tap(unsigned keycode) {
        key(keycode, true);
        key(keycode, false);
    }
    Display* display() const { return d_; }

private:
    Display* d_;
};

// Lets the test keep the hook to stop it while the listener thread owns its handle.
class SharedHook : public KeyHook {
public:
    explicit SharedHook(std::shared_ptr<XInput2KeyHook> hook, std::promise<bool>* installed = nullptr)
        : hook_(std::move(hook)), installed_(installed) {}
    Status install() override {
        Status st = hook_->install();
        if (installed_) installed_->set_value(st.ok());
        return st;
    }
    void run(const std::function<void(const KeyEvent&)>& on_event) override { hook_->run(on_event); }
    void stop() override { hook_->stop(); }

private:
    std::shared_ptr<XInput2KeyHook> hook_;
    std::promise<bool>* installed_;
};

}  // namespace koru::platform
