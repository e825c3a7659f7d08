// KeySimulator: synthetic key presses towards the focused program, as if typed on the
// keyboard. inject_text creates one for each keystroke sequence (the paste, the Enter)
// and discards it right after; discarding releases every key it still holds down.
// One simulator is used by one thread at a time.
#pragma once

#include <memory>

#include "util/result.h"

namespace koru {

// The keys the product sends by name.
enum class NamedKey {
    Alt,        // the (left) Alt key
    Control,    // the (left) Control key
    Shift,      // the (left) Shift key
    LeftMeta,   // the left Windows / Super key
    Insert,
    Return,
};

enum class KeyAction {
    Press,
    Release,
    Click,  // press, then release
};

class KeySimulator {
public:
    // Releases, in reverse order, every key this simulator pressed and did not release.
    virtual ~KeySimulator() = default;

    virtual Status key(NamedKey key, KeyAction action) = 0;

    // The key that types `character` on the current keyboard layout (for example "v"
    // for the paste shortcut). Fails when the layout has no key for it.
    virtual Status character(char32_t character, KeyAction action) = 0;

    // Looks up ahead of time what sending `character` and the named keys needs (the
    // keyboard map), so that the keystrokes themselves go out at once. Optional: a
    // key that was not prepared is looked up when it is sent. Never fails.
    virtual void prepare_character(char32_t character) { (void)character; }

    // From here on the keys may be held back and go out together, in order, at the
    // latest when the simulator is discarded: the focused program then gets a whole
    // shortcut at once, not one key per wake-up. Optional; never fails.
    virtual void send_together() {}
};

namespace platform {

// A new simulator for this desktop session. Never null; when the session cannot take
// synthetic input, every call of the simulator fails with a text saying why.
std::unique_ptr<KeySimulator> new_key_simulator();

// Sends the menu-suppress key, a key that types nothing and opens nothing (virtual key
// 0xE8 on Windows, a keycode without key symbols on X11), down then up, and answers how
// many of the two events the system took. Called on the key listener thread.
using MenuSuppressKeySender = unsigned (*)();

// The sender on a desktop where a lone Alt or Windows key opens a menu; null where no
// menu opens, so nothing is sent.
MenuSuppressKeySender menu_suppress_key_sender();

}  // namespace platform
}  // namespace koru
