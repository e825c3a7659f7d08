// LowLevelKeyboardHook: the global key listener on Windows, a WH_KEYBOARD_LL hook.
// install() sets the hook on the calling thread and run() serves it there with a
// message loop (the system calls the hook procedure inside GetMessage); every event
// is passed on to the next hook, so all keys still reach the focused program. Events
// this program injected itself (own_injected_keys.h) are delivered marked synthetic.
// install() and run() on the listener thread; stop() from any thread.
#pragma once

#include <atomic>
#include <functional>

#include "platform/key_hook.h"

namespace koru::platform {

class LowLevelKeyboardHook final : public KeyHook {
public:
    LowLevelKeyboardHook() = default;
    ~LowLevelKeyboardHook() override;
    LowLevelKeyboardHook(const LowLevelKeyboardHook&) = delete;
    LowLevelKeyboardHook& operator=(const LowLevelKeyboardHook&) = delete;

    Status install() override;
    void run(const std::function<void(const KeyEvent&)>& on_event) override;
    void stop() override;

    // For the hook procedure, on the listener thread.
    void deliver(const KeyEvent& event);

private:
    void* hook_ = nullptr;  // HHOOK
    std::atomic<unsigned long> thread_id_{0};
    std::atomic<bool> stopping_{false};
    const std::function<void(const KeyEvent&)>* on_event_ = nullptr;
};

}  // namespace koru::platform
