// A gnome-keyring of one test's own on the test's private session bus, with an empty
// login password, put in the states a user's keyring is found in: answering, locked
// (its unlock dialog is asked of a dialog service that never answers), stopped with
// SIGSTOP (it holds its name on the bus and answers nothing), or not there at all. Its
// files live under the folder it is given, so a keyring started again there finds what
// was stored before, unlocked. Tests skip when gnome-keyring-daemon is not installed.
// Test thread only.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

#include "shell/fake_bus_services.h"
#include "support/bus_connection.h"
#include "support/child_process.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace koru::testing {

class SessionKeyring {
public:
    // Nothing runs yet: start() starts it. `bus_address` must be the session bus of this
    // process (a PrivateBus), which the readiness check asks through.
    SessionKeyring(std::filesystem::path home, std::string bus_address)
        : home_(std::move(home)), bus_address_(std::move(bus_address)) {}

    ~SessionKeyring() { end(); }

    SessionKeyring(const SessionKeyring&) = delete;
    SessionKeyring& operator=(const SessionKeyring&) = delete;

    static bool installed() { return std::system("command -v gnome-keyring-daemon >/dev/null 2>&1") == 0; }

    // Starts the daemon with its login keyring unlocked and waits until it says so over
    // the bus; false when it does not come up.
    bool start() {
        end();
        const auto runtime = home_ / "runtime";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        // The daemon reads the login password up to the end of its input: an empty one.
        write_file_bytes(home_ / "password", "\n");
        daemon_.emplace(std::vector<std::string>{"sh", "-c",
                                                 "exec gnome-keyring-daemon --foreground --unlock --components=secrets "
                                                 "< \"$0\"",
                                                 (home_ / "password").string()},
                        std::vector<std::string>{"HOME=" + home_.string(), "XDG_RUNTIME_DIR=" + runtime.string()});
        if (!daemon_->started()) return false;
        using namespace std::chrono_literals;
        return wait_until([&] { return login_unlocked(); }, 30s);
    }

    // Locks the login keyring; what asks for it later gets "locked", and an unlock
    // dialog would go to a dialog service that never answers.
    bool lock() {
        if (!prompter_) prompter_ = std::make_unique<HungService>(bus_address_, "org.gnome.keyring.SystemPrompter");
        GDBusConnection* connection = open_bus_connection(bus_address_);
        if (connection == nullptr) return false;
        const char* login[] = {"/org/freedesktop/secrets/collection/login", nullptr};
        GVariant* locked = g_dbus_connection_call_sync(
            connection, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
            g_variant_new("(^ao)", login), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (locked != nullptr) g_variant_unref(locked);
        close_bus_connection(connection);
        return locked != nullptr;
    }

    // SIGSTOP: the daemon keeps its name and answers nothing until resume().
    bool stop() {
        if (!running()) return false;
        stopped_ = ::kill(daemon_->pid(), SIGSTOP) == 0;
        return stopped_;
    }

    void resume() {
        if (running() && stopped_) ::kill(daemon_->pid(), SIGCONT);
        stopped_ = false;
    }

    // Ends the daemon: no Secret Service on the bus any more.
    void end() {
        resume();
        daemon_.reset();
    }

    // True while the daemon runs (stopped or not).
    bool running() { return daemon_ && !daemon_->finish(std::chrono::milliseconds(0)); }

    // The unlock dialogs that were asked for.
    int dialogs() const { return prompter_ ? prompter_->calls() : 0; }

private:
    // Asked on a connection of its own, so that what this process's keyring client keeps
    // of an earlier daemon plays no part.
    bool login_unlocked() {
        GDBusConnection* connection = open_bus_connection(bus_address_);
        if (connection == nullptr) return false;
        GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.secrets", "/org/freedesktop/secrets/collection/login",
            "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
        bool unlocked = false;
        if (reply != nullptr) {
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            unlocked = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && !g_variant_get_boolean(value);
            g_variant_unref(value);
            g_variant_unref(reply);
        }
        close_bus_connection(connection);
        return unlocked;
    }

    std::filesystem::path home_;
    std::string bus_address_;
    std::optional<ChildProcess> daemon_;
    std::unique_ptr<HungService> prompter_;
    bool stopped_ = false;
};

}  // namespace koru::testing
