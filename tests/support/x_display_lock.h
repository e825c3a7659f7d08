// XDisplayLock: one test at a time on the test X display. Tests that move the
// keyboard focus, send keys or own the clipboard hold it for their whole run, so
// that tests of other folders running in parallel (ctest -j) do not type into
// each other's windows. It is a lock file per display, released when the holder
// goes away (also when its process dies). A test that runs the program it starts on
// the display under its own lock tells that program, and what it starts in turn, with
// kHeldByParentVariable: they take no lock of their own, since waiting for one would
// let the tests queued for the display go first.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace koru::testing {

class XDisplayLock {
public:
    static constexpr const char* kHeldByParentVariable = "KORU_TEST_X_DISPLAY_LOCK_HELD";

    XDisplayLock() {
        if (const char* held = std::getenv(kHeldByParentVariable); held != nullptr && *held != '\0') return;
        std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
        for (char& c : display) {
            if (c == '/' || c == ':') c = '_';
        }
        const std::string path = "/tmp/koru-test-x" + display + ".lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~XDisplayLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    XDisplayLock(const XDisplayLock&) = delete;
    XDisplayLock& operator=(const XDisplayLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace koru::testing
