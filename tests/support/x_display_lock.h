// XDisplayLock: one test at a time on the test X display. Tests that move the
// keyboard focus, send keys or own the clipboard hold it for their whole run, so
// that tests of other folders running in parallel (ctest -j) do not type into
// each other's windows. It is a lock file per display, released when the holder
// goes away (also when its process dies).
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace koru::testing {

class XDisplayLock {
public:
    XDisplayLock() {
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
