// A D-Bus session bus of one test's own (so that the program's bus name, a fake
// keyring or tray never meet another test's), and the polling wait that tests of other
// processes use. Used by the shell, end-to-end and keyring tests; test thread only.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "support/env_vars.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace koru::testing {

// A session bus of this test alone; DBUS_SESSION_BUS_ADDRESS points at it meanwhile.
class PrivateBus {
public:
    PrivateBus() {
        dir_ = make_temp_dir("koru-bus");
        address_ = "unix:path=" + (dir_ / "bus").string();
        // No service folders: nothing is started on demand (desktop portals, the
        // accessibility bus), so a test never waits for a service that cannot come up.
        write_file_bytes(dir_ / "bus.conf",
                         "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig><type>session</type><listen>" + address_ + "</listen>"
                         "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                         "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        pid_ = ::fork();
        if (pid_ == 0) {
            const std::string config = "--config-file=" + (dir_ / "bus.conf").string();
            execlp("dbus-daemon", "dbus-daemon", config.c_str(), "--nofork", "--nopidfile", static_cast<char*>(nullptr));
            _exit(127);
        }
        // The socket file is there once the daemon has bound it, a moment before it
        // listens: the bus is up when a connection is taken.
        const bool up = wait_until([&] { return accepts_connections(dir_ / "bus"); }, std::chrono::seconds(20));
        if (!up) address_.clear();
        if (!address_.empty()) bus_variable_.set(address_);
    }
    ~PrivateBus() {
        stop(SIGTERM);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    bool ok() const { return !address_.empty(); }
    // Ends the bus daemon at once, as a session whose bus goes away: every connection
    // to it is closed.
    void end() { stop(SIGKILL); }
    const std::string& address() const { return address_; }

private:
    void stop(int signal) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    static bool accepts_connections(const std::filesystem::path& socket_path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = socket_path.string();
        if (path.size() >= sizeof addr.sun_path) return false;
        std::copy(path.begin(), path.end(), addr.sun_path);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return connected;
    }

    std::filesystem::path dir_;
    std::string address_;
    ScopedEnvVar bus_variable_{"DBUS_SESSION_BUS_ADDRESS"};
    pid_t pid_ = -1;
};

}  // namespace koru::testing
