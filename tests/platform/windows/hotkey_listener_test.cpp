// The key listener of the product on the real low-level hook: holding the right Alt
// key (sent the way a keyboard would through SendInput) makes one take, the
// menu-suppress key goes out once for the press, and the listener passes over it.
#include <gtest/gtest.h>
#include <windows.h>

#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "config/settings.h"
#include "hotkey/hotkey_keys.h"
#include "hotkey/key_listener.h"
#include "state/app_state.h"
#include "platform/key_simulator.h"
#include "platform/windows/desktop_lock.h"
#include "platform/windows/low_level_keyboard_hook.h"
#include "platform/windows/test_window.h"
#include "support/recording_app_handle.h"

namespace koru {
namespace {

// Hands the listener thread a hook the test can stop, and says when it is installed.
class SharedHook final : public platform::KeyHook {
public:
    SharedHook(std::shared_ptr<platform::KeyHook> hook, std::promise<bool>* installed)
        : hook_(std::move(hook)), installed_(installed) {}
    Status install() override {
        Status st = hook_->install();
        installed_->set_value(st.ok());
        return st;
    }
    void run(const std::function<void(const platform::KeyEvent&)>& on_event) override { hook_->run(on_event); }
    void stop() override { hook_->stop(); }

private:
    std::shared_ptr<platform::KeyHook> hook_;
    std::promise<bool>* installed_;
};

class CountingLauncher final : public WorkerLauncher {
public:
    bool start_dictation(DictationJob) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++dictations_;
        return true;
    }
    bool start_correction(CorrectionJob) override { return true; }
    bool start_discard(TakeSamples) override { return true; }
    int dictations() {
        std::lock_guard<std::mutex> lock(mutex_);
        return dictations_;
    }

private:
    std::mutex mutex_;
    int dictations_ = 0;
};

void send_right_alt(bool press) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = VK_RMENU;
    input.ki.wScan = 0x38;
    input.ki.dwFlags = KEYEVENTF_EXTENDEDKEY | (press ? 0 : KEYEVENTF_KEYUP);
    ASSERT_EQ(SendInput(1, &input, sizeof input), 1u);
}

TEST(HotkeyOnTheLowLevelHook, HoldingRightAltMakesOneTakeAndSendsTheMenuKeyOnce) {
    testing::DesktopLock lock;
    testing::TestWindow window;
    ASSERT_TRUE(window.wait_until_foreground());

    Settings settings = default_settings();
    settings.hotkey = "AltRight";
    settings.mode = "hold";
    ::testing::internal::CaptureStdout();
    apply_hotkey_settings(settings);
    AppState state = make_app_state(settings);

    auto app = std::make_shared<testing::RecordingAppHandle>();
    auto workers = std::make_shared<CountingLauncher>();
    std::atomic<int> menu_keys{0};
    KeyListenerDeps deps;
    deps.app = app;
    deps.settings = state.settings;
    deps.recorder = state.recorder;
    deps.last_text = state.last_text;
    deps.workers = workers;
    const platform::MenuSuppressKeySender send_menu_key = platform::menu_suppress_key_sender();
    ASSERT_NE(send_menu_key, nullptr);
    deps.send_menu_key = [&menu_keys, send_menu_key] {
        ++menu_keys;
        return send_menu_key();
    };

    auto hook = std::make_shared<platform::LowLevelKeyboardHook>();
    std::promise<bool> installed;
    auto installed_future = installed.get_future();
    std::thread listener([&] { hotkey_thread(deps, std::make_unique<SharedHook>(hook, &installed)); });
    ASSERT_TRUE(installed_future.get());

    send_right_alt(true);
    send_right_alt(true);  // the keyboard's auto-repeat
    const bool began = app->wait_for([](const auto& events) { return !events.empty(); });
    send_right_alt(false);
    const bool ended = testing::TestWindow::wait_for([&] { return workers->dictations() == 1; }, std::chrono::seconds(10));
    // The menu key is sent; its own events then pass through the listener before it
    // is stopped, where a fault would make them start a second take.
    testing::TestWindow::wait_for([&] { return menu_keys.load() >= 1; }, std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    hook->stop();
    listener.join();
    (void)::testing::internal::GetCapturedStdout();

    EXPECT_TRUE(began);
    EXPECT_TRUE(ended);
    EXPECT_EQ(menu_keys.load(), 1);
    EXPECT_EQ(workers->dictations(), 1);
    EXPECT_EQ(app->payloads("recording-changed"), (std::vector<std::string>{"true", "false"}));
}

}  // namespace
}  // namespace koru
