// A PulseAudio of one test's own, started with its native protocol module only: no
// sink and no source until the test loads one (a null sink, whose monitor can then be
// the default source). The test points PULSE_SERVER at address(). Linux only; test
// thread only.
#pragma once

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/child_process.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace koru::testing {

class PrivateSoundServer {
public:
    PrivateSoundServer() : dir_(make_temp_dir("koru-sound-server")) {
        std::filesystem::create_directories(dir_ / "runtime");
        std::filesystem::create_directories(dir_ / "home");
        write_file_bytes(dir_ / "bare.pa",
                         "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket().string() + "\n");
        start();
    }
    ~PrivateSoundServer() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    PrivateSoundServer(const PrivateSoundServer&) = delete;
    PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

    // The server is up and answers.
    bool ready() const { return server_ && server_->started() && pactl("info"); }
    std::string address() const { return "unix:" + socket().string(); }

    // Runs `pactl <arguments>` against this server; true when it ended with 0. A server
    // that takes a connection and never answers would hold pactl for good: it is given
    // 20 s, as the tests' other waits are.
    bool pactl(const std::string& arguments) const {
        return std::system((pactl_command() + arguments + " >/dev/null 2>&1").c_str()) == 0;
    }
    // What `pactl <arguments>` printed ("" when it failed).
    std::string pactl_output(const std::string& arguments) const {
        const std::filesystem::path out = dir_ / "pactl.out";
        if (std::system((pactl_command() + arguments + " >" + out.string() + " 2>/dev/null").c_str()) != 0)
            return "";
        return read_file_bytes(out);
    }

    // A null sink named `name`, its monitor the default source: an output, and an input
    // that records what is played into it.
    bool add_sink(const std::string& name) const {
        return pactl("load-module module-null-sink sink_name=" + name) && pactl("set-default-source " + name + ".monitor");
    }
    bool remove_sinks() const { return pactl("unload-module module-null-sink"); }

    // The server stops answering and stays connected to its clients, as one stuck after
    // a suspend or on a device that hangs; resume() lets it go on.
    void pause() const {
        if (server_) ::kill(server_->pid(), SIGSTOP);
    }
    void resume() const {
        if (server_) ::kill(server_->pid(), SIGCONT);
    }

    // The server ends (its clients lose it), and a new one starts on the same socket.
    void stop() {
        resume();
        server_.reset();
    }
    void start() {
        // Through env(1), which replaces variables of the test environment's own server
        // (its runtime folder) rather than adding second ones. No session bus: there the
        // server would claim a name that another test's server may hold (with none set,
        // D-Bus would even start one for the X display, shared by every such server).
        server_.emplace(std::vector<std::string>{
            "env", "-u", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/koru-no-bus",
            "HOME=" + (dir_ / "home").string(),
            "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string(), "PULSE_RUNTIME_PATH=" + (dir_ / "runtime").string(),
            "PULSE_STATE_PATH=" + (dir_ / "home").string(), "pulseaudio", "-n", "-F", (dir_ / "bare.pa").string(),
            "--daemonize=no", "--exit-idle-time=-1", "--system=false", "--disallow-exit", "--use-pid-file=false"});
        wait_until([&] { return pactl("info"); }, std::chrono::seconds(20));
    }

private:
    std::filesystem::path socket() const { return dir_ / "runtime" / "pulse-native"; }
    std::string pactl_command() const { return "PULSE_SERVER=" + address() + " timeout -k 5 20 pactl "; }

    std::filesystem::path dir_;
    std::optional<ChildProcess> server_;
};

}  // namespace koru::testing
