// The low-level keyboard hook against real SendInput events: keys of other programs
// arrive unmarked, the key simulator's keys and the menu-suppress key arrive marked as
// our own, and stop() ends the listener from another thread.
#include "platform/windows/low_level_keyboard_hook.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/key_simulator.h"
#include "platform/windows/own_injected_keys.h"
#include "platform/windows/desktop_lock.h"
#include "platform/windows/test_window.h"

namespace koru::platform {
namespace {

using testing::TestWindow;

// The hook installed and served on a thread of its own, as the key listener does.
class HookThread {
public:
    HookThread() {
        std::promise<Status> installed;
        auto result = installed.get_future();
        thread_ = std::thread([this, &installed] {
            Status st = hook_.install();
            installed.set_value(st);
            if (!st) return;
            hook_.run([this](const KeyEvent& e) {
                std::lock_guard<std::mutex> lock(mutex_);
                events_.push_back(e);
            });
        });
        status_ = result.get();
    }
    ~HookThread() {
        hook_.stop();
        thread_.join();
    }

    const Status& status() const { return status_; }

    // The events seen so far for `vk`.
    std::vector<KeyEvent> events_of(std::uint16_t vk) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<KeyEvent> found;
        for (const KeyEvent& e : events_)
            if (e.vk == vk) found.push_back(e);
        return found;
    }

    // Waits until `count` events for one of `vks` were seen; returns them.
    std::vector<KeyEvent> wait_for(std::initializer_list<std::uint16_t> vks, std::size_t count) {
        std::vector<KeyEvent> found;
        TestWindow::wait_for(
            [&] {
                found.clear();
                for (std::uint16_t vk : vks)
                    for (const KeyEvent& e : events_of(vk)) found.push_back(e);
                return found.size() >= count;
            },
            std::chrono::seconds(5));
        return found;
    }

private:
    LowLevelKeyboardHook hook_;
    Status status_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<KeyEvent> events_;
};

void send_foreign_key(std::uint16_t vk, bool press, ULONG_PTR extra) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = vk;
    input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = press ? 0 : KEYEVENTF_KEYUP;
    input.ki.dwExtraInfo = extra;
    ASSERT_EQ(SendInput(1, &input, sizeof input), 1u);
}

class LowLevelKeyboardHookTest : public ::testing::Test {
protected:
    testing::DesktopLock lock_;
    TestWindow window_;  // the keys land in its EDIT, not in some other window
};

TEST_F(LowLevelKeyboardHookTest, KeysOfOtherProgramsArriveUnmarkedInOrder) {
    HookThread hook;
    ASSERT_TRUE(hook.status()) << hook.status().error();
    // Another program's keys: no extra information, or extra information of its own.
    for (ULONG_PTR extra : {ULONG_PTR{0}, ULONG_PTR{0x1234}}) {
        send_foreign_key('Q', true, extra);
        send_foreign_key('Q', false, extra);
    }
    const auto events = hook.wait_for({'Q'}, 4);
    ASSERT_EQ(events.size(), 4u);
    const KeyEvent press{KeyAction::press, 'Q', false};
    const KeyEvent release{KeyAction::release, 'Q', false};
    EXPECT_EQ(events, (std::vector<KeyEvent>{press, release, press, release}));
}

TEST_F(LowLevelKeyboardHookTest, TheKeySimulatorsKeysAreOurOwn) {
    HookThread hook;
    ASSERT_TRUE(hook.status()) << hook.status().error();
    {
        auto keys = new_key_simulator();
        ASSERT_TRUE(keys->key(NamedKey::Return, koru::KeyAction::Click));
        ASSERT_TRUE(keys->character(U'q', koru::KeyAction::Click));
    }
    const auto enter = hook.wait_for({VK_RETURN}, 2);
    const auto q = hook.wait_for({'Q'}, 2);
    ASSERT_EQ(enter.size(), 2u);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(enter[0], (KeyEvent{KeyAction::press, VK_RETURN, true}));
    EXPECT_EQ(enter[1], (KeyEvent{KeyAction::release, VK_RETURN, true}));
    EXPECT_EQ(q[0], (KeyEvent{KeyAction::press, 'Q', true}));
    EXPECT_EQ(q[1], (KeyEvent{KeyAction::release, 'Q', true}));
}

TEST_F(LowLevelKeyboardHookTest, DiscardingTheSimulatorReleasesWhatItHolds) {
    HookThread hook;
    ASSERT_TRUE(hook.status()) << hook.status().error();
    {
        auto keys = new_key_simulator();
        ASSERT_TRUE(keys->key(NamedKey::Control, koru::KeyAction::Press));
        ASSERT_TRUE(keys->key(NamedKey::Shift, koru::KeyAction::Press));
    }
    // The system reports the generic Control and Shift as their left keys.
    const auto events = hook.wait_for({VK_CONTROL, VK_LCONTROL, VK_SHIFT, VK_LSHIFT}, 4);
    ASSERT_EQ(events.size(), 4u);
    std::vector<KeyAction> control, shift;
    for (const KeyEvent& e : events) {
        EXPECT_TRUE(e.synthetic);
        (e.vk == VK_CONTROL || e.vk == VK_LCONTROL ? control : shift).push_back(e.action);
    }
    EXPECT_EQ(control, (std::vector<KeyAction>{KeyAction::press, KeyAction::release}));
    EXPECT_EQ(shift, (std::vector<KeyAction>{KeyAction::press, KeyAction::release}));
    EXPECT_EQ(GetAsyncKeyState(VK_CONTROL) & 0x8000, 0);
}

TEST_F(LowLevelKeyboardHookTest, TheMenuSuppressKeyIsSentAsDownAndUpAndIsOurOwn) {
    HookThread hook;
    ASSERT_TRUE(hook.status()) << hook.status().error();
    const MenuSuppressKeySender send = menu_suppress_key_sender();
    ASSERT_NE(send, nullptr);
    EXPECT_EQ(send(), 2u);
    const auto events = hook.wait_for({kMenuSuppressVk}, 2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (KeyEvent{KeyAction::press, kMenuSuppressVk, true}));
    EXPECT_EQ(events[1], (KeyEvent{KeyAction::release, kMenuSuppressVk, true}));
    // Once ours are used up, the same key from another program is not ours.
    send_foreign_key(kMenuSuppressVk, true, 0);
    send_foreign_key(kMenuSuppressVk, false, 0);
    const auto all = hook.wait_for({kMenuSuppressVk}, 4);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_FALSE(all[2].synthetic);
    EXPECT_FALSE(all[3].synthetic);
}

TEST(LowLevelKeyboardHookLifetime, StopFromAnotherThreadEndsRunAlsoBeforeItStarts) {
    for (bool stop_first : {false, true}) {
        LowLevelKeyboardHook hook;
        std::promise<void> installed;
        auto ready = installed.get_future();
        std::promise<void> may_run;
        auto go = may_run.get_future();
        std::thread listener([&] {
            ASSERT_TRUE(hook.install());
            ASSERT_TRUE(hook.install());  // a second install keeps the one hook
            installed.set_value();
            go.wait();
            hook.run([](const KeyEvent&) {});
        });
        ready.wait();
        if (stop_first) hook.stop();
        may_run.set_value();
        if (!stop_first) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            hook.stop();
        }
        listener.join();  // returns: run() has ended
    }
}

TEST(OwnInjectedKeys, OnlyInjectedEventsWithOurMarkOrAnAwaitedMenuKeyAreOurs) {
    EXPECT_TRUE(is_own_injected_key('V', true, kOwnInputMarker));
    EXPECT_FALSE(is_own_injected_key('V', false, kOwnInputMarker));  // typed on a keyboard
    EXPECT_FALSE(is_own_injected_key('V', true, 0));
    EXPECT_FALSE(is_own_injected_key(kMenuSuppressVk, true, 0));  // nothing awaited
    note_own_menu_key_events(1);
    EXPECT_FALSE(is_own_injected_key('V', true, 0));  // another key leaves the count alone
    EXPECT_TRUE(is_own_injected_key(kMenuSuppressVk, true, 0));
    EXPECT_FALSE(is_own_injected_key(kMenuSuppressVk, true, 0));
}

}  // namespace
}  // namespace koru::platform
