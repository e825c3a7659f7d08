#include "platform/linux/xtest_menu_key.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef Status  // Xlib's macro would hide koru::Status

#include <mutex>

#include "platform/key_simulator.h"
#include "platform/linux/synthetic_keys.h"
#include "platform/linux/x11_keycodes.h"

namespace koru::platform {

XTestMenuKeySender::XTestMenuKeySender() {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    ready_ = XTestQueryExtension(display_, &event_base, &error_base, &major, &minor) != 0;
}

XTestMenuKeySender::~XTestMenuKeySender() {
    if (display_ != nullptr) XCloseDisplay(display_);
}

// The quiet key is a keycode to which the keymap gives no key symbol at all: a program
// that looks the key up finds nothing to type, and no shortcut of a program or of the
// desktop can name it, since shortcuts are bound to key symbols. A fixed keycode would
// not do: the free codes differ between keymaps, and most of the high ones carry media
// or radio keys on common ones (255 is XF86RFKill on the evdev keymap). The lowest free
// code is taken; on the usual keymaps that is 8, which stands for no key in the
// kernel's key table (KEY_RESERVED), so a program that reads the raw code (a browser
// filling in a key event's code) sees no key either. Codes of the keys that the hotkey
// listener knows are never used, whatever the keymap says about them.
// The keymap is read from the server at each use, so a layout switched meanwhile is
// taken into account.
unsigned XTestMenuKeySender::quiet_keycode() {
    if (!ready_) return 0;
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(display_, &min_code, &max_code);
    if (min_code < 8 || max_code < min_code || max_code > 255) return 0;
    int per_code = 0;
    KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
    if (map == nullptr) return 0;
    unsigned found = 0;
    for (int code = min_code; code <= max_code && found == 0; ++code) {
        if (x11::keycode_to_vk(static_cast<unsigned>(code))) continue;
        bool any = false;
        for (int i = 0; i < per_code && !any; ++i) any = map[(code - min_code) * per_code + i] != NoSymbol;
        if (!any) found = static_cast<unsigned>(code);
    }
    XFree(map);
    return found;
}

unsigned XTestMenuKeySender::send() {
    if (!ready_) return 0;
    // The connection selects no events, but the server sends every client the keymap
    // changes; they are of no use here and must not pile up.
    while (XPending(display_) > 0) {
        XEvent ignored;
        XNextEvent(display_, &ignored);
    }
    const unsigned code = quiet_keycode();
    if (code == 0) return 0;
    unsigned sent = 0;
    // Noted first, so that the key listener knows them for ours when they come back.
    note_synthetic_key(code, true);
    if (XTestFakeKeyEvent(display_, code, True, CurrentTime)) ++sent;
    note_synthetic_key(code, false);
    if (XTestFakeKeyEvent(display_, code, False, CurrentTime)) ++sent;
    XSync(display_, False);
    return sent;
}

unsigned send_xtest_menu_suppress_key() {
    static std::mutex lock;
    // Kept for the life of the process and never destroyed: the key listener thread is
    // never joined and may still be sending while the process ends.
    static XTestMenuKeySender* sender = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    if (sender == nullptr || !sender->ready()) {
        delete sender;
        sender = new XTestMenuKeySender();
    }
    return sender->send();
}

// A lone Alt or Super key opens menus and overviews on X11 desktops too.
MenuSuppressKeySender menu_suppress_key_sender() { return &send_xtest_menu_suppress_key; }

}  // namespace koru::platform
