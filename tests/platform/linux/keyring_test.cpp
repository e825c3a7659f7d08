#include "platform/keyring.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "support/temp_home.h"

namespace koru::platform {
namespace {

using namespace std::chrono_literals;
using koru::testing::TempHome;

// Each test runs in a process of its own, so a changed bus address is seen afresh.
class KeyringTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (old_bus_) ::setenv("DBUS_SESSION_BUS_ADDRESS", old_bus_->c_str(), 1);
        else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        if (listener_ >= 0) ::close(listener_);
    }

    void use_bus_at(const std::string& socket_path) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket_path).c_str(), 1);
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
    std::optional<std::string> old_bus_ = [] {
        const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        return v ? std::optional<std::string>(v) : std::nullopt;
    }();
    int listener_ = -1;
    std::string name_;
};

TEST_F(KeyringTest, NoBusIsAFailureNotAWait) {
    use_bus_at((home.path() / "no-bus").string());
    auto found = keyring_lookup("anything", 3000ms);
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().find("Secret Service"), std::string::npos) << found.error();
    EXPECT_FALSE(keyring_store("anything", "label", "secret", 3000ms));
}

TEST_F(KeyringTest, ABusThatNeverAnswersTimesOut) {
    use_bus_at(silent_bus());
    auto found = keyring_lookup("anything", 300ms);
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().find("300 ms"), std::string::npos) << found.error();
    auto stored = keyring_store("anything", "label", "secret", 300ms);
    ASSERT_FALSE(stored);
    EXPECT_NE(stored.error().find("300 ms"), std::string::npos) << stored.error();
}

TEST_F(KeyringTest, StoresLooksUpAndReplacesByName) {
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

}  // namespace
}  // namespace koru::platform
