#include "platform/keyring.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/fake_bus_services.h"
#include "support/bus_connection.h"
#include "support/child_process.h"
#include "support/env_vars.h"
#include "support/own_process.h"
#include "support/private_bus.h"
#include "support/session_keyring.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace koru::platform {
namespace {

using namespace std::chrono_literals;
using koru::testing::TempHome;

// Each test runs in a process of its own, so a changed bus address is seen afresh.
class KeyringTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (listener_ >= 0) ::close(listener_);
    }

    void use_bus_at(const std::string& socket_path) {
        bus_variable_.set("unix:path=" + socket_path);
    }

    // A socket that takes connections and never says a word: a session bus that hangs.
    std::string silent_bus() {
        const std::string p = (home.path() / "silent-bus").string();
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, p.c_str(), sizeof(addr.sun_path) - 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(::listen(listener_, 8), 0);
        return p;
    }

    // A name no other test uses, removed again at the end.
    std::string unique_name() {
        static std::atomic<int> n{0};
        name_ = "test-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
        return name_;
    }

    void forget_test_item() {
        SecretSchema schema{};
        schema.name = "org.koru.DataProtection";
        schema.attributes[0].name = "name";
        schema.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        secret_password_clear_sync(&schema, nullptr, nullptr, "name", name_.c_str(), nullptr);
    }

    TempHome home;
    koru::testing::ScopedEnvVar bus_variable_{"DBUS_SESSION_BUS_ADDRESS"};
    int listener_ = -1;
    std::string name_;
};

TEST_F(KeyringTest, NoBusIsAFailureNotAWait) {
    KORU_IN_A_PROCESS_OF_ITS_OWN();
    use_bus_at((home.path() / "no-bus").string());
    auto found = keyring_lookup("anything", 3000ms);
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().find("Secret Service"), std::string::npos) << found.error();
    EXPECT_FALSE(keyring_store("anything", "label", "secret", 3000ms));
}

TEST_F(KeyringTest, ABusThatNeverAnswersTimesOut) {
    KORU_IN_A_PROCESS_OF_ITS_OWN();
    use_bus_at(silent_bus());
    auto found = keyring_lookup("anything", 300ms);
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().find("300 ms"), std::string::npos) << found.error();
    auto stored = keyring_store("anything", "label", "secret", 300ms);
    ASSERT_FALSE(stored);
    EXPECT_NE(stored.error().find("300 ms"), std::string::npos) << stored.error();
}

TEST_F(KeyringTest, StoresLooksUpAndReplacesByName) {
    KORU_IN_A_PROCESS_OF_ITS_OWN();
    if (std::getenv("KORU_TEST_SECRET_SERVICE") == nullptr) {
        GTEST_SKIP() << "no Secret Service in this run (KORU_TEST_SECRET_SERVICE is unset; "
                        "./scripts/test starts gnome-keyring)";
    }
    const std::string name = unique_name();
    auto before = keyring_lookup(name, 3000ms);
    ASSERT_TRUE(before) << before.error();
    EXPECT_FALSE(*before);

    ASSERT_TRUE(keyring_store(name, "koru test", "first", 3000ms));
    ASSERT_TRUE(keyring_store(name, "koru test", "second", 3000ms));
    auto found = keyring_lookup(name, 3000ms);
    forget_test_item();
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found);
    EXPECT_EQ(**found, "second");

    auto other = keyring_lookup(name + "-other", 3000ms);
    ASSERT_TRUE(other) << other.error();
    EXPECT_FALSE(*other);
}

// How many connections hold or wait for `bus_name` on the bus at `address`.
int owners_of(const std::string& address, const std::string& bus_name) {
    GDBusConnection* connection = koru::testing::open_bus_connection(address);
    if (connection == nullptr) return -1;
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ListQueuedOwners",
                                                  g_variant_new("(s)", bus_name.c_str()), G_VARIANT_TYPE("(as)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    int count = 0;
    if (reply != nullptr) {
        GVariant* names = g_variant_get_child_value(reply, 0);
        count = static_cast<int>(g_variant_n_children(names));
        g_variant_unref(names);
        g_variant_unref(reply);
    }
    koru::testing::close_bus_connection(connection);
    return count;
}

// The lock for making a keyring secret once: one holder at a time among the connections
// to the session bus, each name its own; a second asker waits in the bus's queue and is
// refused when its time is up, or gets it as soon as the holder lets go; and a holder
// that is not this program (another edition, another process) is waited for the same.
TEST(KeyringLockTest, OneHolderAtATimeOnTheBusHandedOverWhenItLetsGo) {
    KORU_IN_A_PROCESS_OF_ITS_OWN();
    koru::testing::PrivateBus bus;
    if (!bus.ok()) GTEST_SKIP() << "dbus-daemon could not start a private session bus";
    const std::string bus_name = "org.koru.DataProtection.lock_sealing_key_v1";

    auto held = keyring_lock("sealing-key-v1", 3000ms);
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(owners_of(bus.address(), bus_name), 1);
    auto refused = keyring_lock("sealing-key-v1", 300ms);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("300 ms"), std::string::npos) << refused.error();
    EXPECT_EQ(owners_of(bus.address(), bus_name), 1) << "the refused one left the queue";
    auto other = keyring_lock("another-secret", 3000ms);
    EXPECT_TRUE(other) << "another name is another lock";

    std::optional<Result<std::unique_ptr<KeyringLock>>> waited;
    std::thread waiter([&] { waited.emplace(keyring_lock("sealing-key-v1", 20000ms)); });
    ASSERT_TRUE(koru::testing::wait_until([&] { return owners_of(bus.address(), bus_name) == 2; }));
    held->reset();
    waiter.join();
    ASSERT_TRUE(waited && *waited) << (waited ? waited->error() : "");
    EXPECT_EQ(owners_of(bus.address(), bus_name), 1);
    waited->value().reset();
    EXPECT_TRUE(koru::testing::wait_until([&] { return owners_of(bus.address(), bus_name) == 0; }));

    std::optional<koru::testing::HungService> elsewhere;
    elsewhere.emplace(bus.address(), bus_name);
    ASSERT_TRUE(elsewhere->ok());
    std::optional<Result<std::unique_ptr<KeyringLock>>> after;
    std::thread asker([&] { after.emplace(keyring_lock("sealing-key-v1", 20000ms)); });
    ASSERT_TRUE(koru::testing::wait_until([&] { return owners_of(bus.address(), bus_name) == 2; }));
    elsewhere.reset();
    asker.join();
    EXPECT_TRUE(after && *after) << (after ? after->error() : "");
}

TEST(KeyringLockTest, NoBusIsAFailureNotAWait) {
    KORU_IN_A_PROCESS_OF_ITS_OWN();
    TempHome home;
    koru::testing::ScopedEnvVar bus_variable{"DBUS_SESSION_BUS_ADDRESS"};
    bus_variable.set("unix:path=" + (home.path() / "no-bus").string());
    const auto start = std::chrono::steady_clock::now();
    auto lock = keyring_lock("sealing-key-v1", 20000ms);
    EXPECT_FALSE(lock);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A login keyring that holds an item and is locked, on a bus of its own, and a password
// dialog service that never answers: the keyring a user meets when the unlock dialog
// is somewhere nobody looks. Nothing here may open that dialog: a call fails as locked
// (never waiting for the dialog, never reading the locked item as "none"), and the
// keyring itself is left running.
TEST(LockedKeyring, FailsAsLockedAtOnceAndNeverOpensTheUnlockDialog) {
    KORU_IN_A_PROCESS_OF_ITS_OWN();
    if (!koru::testing::SessionKeyring::installed()) GTEST_SKIP() << "no gnome-keyring-daemon";
    TempHome home;
    koru::testing::PrivateBus bus;
    if (!bus.ok()) GTEST_SKIP() << "dbus-daemon could not start a private session bus";
    koru::testing::SessionKeyring keyring(home.path(), bus.address());
    ASSERT_TRUE(keyring.start()) << "the keyring did not come up";
    const std::string name = "locked-" + std::to_string(::getpid());
    ASSERT_TRUE(keyring_store(name, "koru test", "kept", 3000ms));
    ASSERT_TRUE(keyring.lock());

    // A dismissed dialog would also end libsecret's call without an error, which GIO
    // reports as a critical warning.
    static std::atomic<int> criticals{0};
    criticals = 0;
    const guint handler = g_log_set_handler(
        "GLib-GIO", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
        [](const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
            ++criticals;
            std::fprintf(stderr, "GLib-GIO critical: %s\n", message);
        },
        nullptr);
    struct Case {
        const char* what;
        std::function<std::string()> call;
    };
    const std::vector<Case> cases = {
        {"lookup", [&] { auto r = keyring_lookup(name, 10000ms); return r ? std::string("answered") : r.error(); }},
        {"store", [&] { auto r = keyring_store(name, "koru test", "new", 10000ms); return r ? std::string("stored") : r.error(); }},
    };
    // Locked, not "did not answer in time": nothing waited for the dialog.
    for (const Case& c : cases) {
        const std::string outcome = c.call();
        EXPECT_NE(outcome.find("ロック"), std::string::npos) << c.what << ": " << outcome;
    }
    g_log_remove_handler("GLib-GIO", handler);
    EXPECT_EQ(keyring.dialogs(), 0) << "an unlock dialog was asked for";
    EXPECT_EQ(criticals.load(), 0);
    EXPECT_TRUE(keyring.running()) << "the keyring daemon ended";
}

}  // namespace
}  // namespace koru::platform
