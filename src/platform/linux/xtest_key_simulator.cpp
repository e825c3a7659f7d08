#include "platform/linux/xtest_key_simulator.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// Xlib names a type "Status" by macro; ours is koru::Status.
#undef Status

#include <algorithm>

#include "platform/linux/synthetic_keys.h"

namespace koru::platform {
namespace {

const char* kMappingFailed =
    "error when mapping keycode to keysym: (Could not translate the character to the "
    "corresponding virtual-key code and shift state for the current keyboard)";

KeySym keysym_of(NamedKey k) {
    switch (k) {
        case NamedKey::Alt: return XK_Alt_L;
        case NamedKey::Control: return XK_Control_L;
        case NamedKey::Shift: return XK_Shift_L;
        case NamedKey::LeftMeta: return XK_Super_L;
        case NamedKey::Insert: return XK_Insert;
        case NamedKey::Return: return XK_Return;
    }
    return NoSymbol;
}

// X keysyms: Latin-1 characters are their own keysym, the rest of Unicode is offset.
KeySym keysym_for_character(char32_t c) {
    if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return static_cast<KeySym>(c);
    return static_cast<KeySym>(0x01000000u | static_cast<unsigned>(c));
}

}  // namespace

XTestKeySimulator::XTestKeySimulator() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) {
        unavailable_ = "simulating input failed: (cannot open the X display)";
        return;
    }
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display_, &event_base, &error_base, &major, &minor)) {
        unavailable_ = "simulating input failed: (the X server has no XTEST extension)";
    }
}

XTestKeySimulator::~XTestKeySimulator() {
    if (!display_) return;
    if (unavailable_.empty()) {
        while (!held_.empty()) {
            const unsigned kc = held_.back();
            held_.pop_back();
            note_synthetic_key(kc, false);
            XTestFakeKeyEvent(display_, kc, False, CurrentTime);
        }
        XSync(display_, False);
    }
    XCloseDisplay(display_);
}

unsigned XTestKeySimulator::keycode_of(NamedKey k) {
    if (!display_) return 0;
    return XKeysymToKeycode(display_, keysym_of(k));
}

unsigned XTestKeySimulator::keycode_for_character(char32_t c) {
    if (!display_) return 0;
    const KeySym wanted = keysym_for_character(c);
    int min_kc = 0, max_kc = 0;
    XDisplayKeycodes(display_, &min_kc, &max_kc);
    // The current layout first (its group), plain or shifted.
    XkbStateRec state{};
    if (XkbGetState(display_, XkbUseCoreKbd, &state) == 0) {
        for (int level = 0; level < 2; ++level) {
            for (int kc = min_kc; kc <= max_kc; ++kc) {
                if (XkbKeycodeToKeysym(display_, static_cast<KeyCode>(kc), state.group, level) == wanted) {
                    return static_cast<unsigned>(kc);
                }
            }
        }
    }
    // A key of another installed layout still works for shortcuts: programs match
    // Ctrl+letter on the key's Latin meaning whichever layout is active.
    return XKeysymToKeycode(display_, wanted);
}

Status XTestKeySimulator::send_one(unsigned keycode, bool press) {
    note_synthetic_key(keycode, press);
    if (!XTestFakeKeyEvent(display_, keycode, press ? True : False, CurrentTime)) {
        return Err("simulating input failed: (the X server refused the synthetic key event)");
    }
    if (press) {
        held_.push_back(keycode);
    } else if (auto it = std::find(held_.rbegin(), held_.rend(), keycode); it != held_.rend()) {
        held_.erase(std::next(it).base());
    }
    return {};
}

Status XTestKeySimulator::send(unsigned keycode, KeyAction action) {
    Status st;
    if (action != KeyAction::Release) st = send_one(keycode, true);
    if (st && action != KeyAction::Press) st = send_one(keycode, false);
    // Sent now (unless they are to go together); the events of one connection reach the
    // server in order, so a round trip per key is not needed. Discarding the simulator
    // waits until the server has taken them all, so that what follows (a clipboard
    // change, another simulator) comes after them.
    if (!together_) XFlush(display_);
    return st;
}

Status XTestKeySimulator::key(NamedKey k, KeyAction action) {
    if (!unavailable_.empty()) return Err(unavailable_);
    const unsigned kc = keycode_of(k);
    if (kc == 0) return Err(kMappingFailed);
    return send(kc, action);
}

void XTestKeySimulator::prepare_character(char32_t c) {
    if (!unavailable_.empty()) return;
    // The first keycode lookups fetch the core and XKB keyboard maps from the server;
    // Xlib keeps them for the life of this connection.
    for (NamedKey k : {NamedKey::Alt, NamedKey::Control, NamedKey::Shift, NamedKey::LeftMeta}) (void)keycode_of(k);
    prepared_keycode_ = keycode_for_character(c);
    prepared_character_ = c;
}

Status XTestKeySimulator::character(char32_t c, KeyAction action) {
    if (!unavailable_.empty()) return Err(unavailable_);
    const unsigned kc = (prepared_character_ == c && prepared_keycode_ != 0) ? prepared_keycode_
                                                                            : keycode_for_character(c);
    if (kc == 0) return Err(kMappingFailed);
    return send(kc, action);
}

std::unique_ptr<KeySimulator> new_key_simulator() { return std::make_unique<XTestKeySimulator>(); }

}  // namespace koru::platform
