// KeyHook: the system-wide key listener under the hotkeys. It only listens: every key
// still reaches the focused program. Key identities are Windows virtual-key codes.
// install() and run() are called on the key listener thread ("koru-hotkey"), which
// owns the hook; stop() may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "util/result.h"

namespace koru::platform {

enum class KeyAction { press, release };

struct KeyEvent {
    KeyAction action = KeyAction::press;
    std::uint16_t vk = 0;    // virtual-key code of the physical key
    bool synthetic = false;  // a key this program sent itself (pasting, menu suppression)
    bool operator==(const KeyEvent&) const = default;
};

class KeyHook {
public:
    virtual ~KeyHook() = default;

    // Starts listening; the error text says what could not be set up.
    virtual Status install() = 0;

    // Delivers every key event to `on_event` on the calling thread until stop().
    // Keys without a virtual-key code of their own are not delivered.
    virtual void run(const std::function<void(const KeyEvent&)>& on_event) = 0;

    // Makes run() return soon; safe from any thread.
    virtual void stop() = 0;
};

// The key hook of this platform.
std::unique_ptr<KeyHook> make_system_key_hook();

}  // namespace koru::platform
