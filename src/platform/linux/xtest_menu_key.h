// The menu-suppress key of an X11 session. A lone Alt or Super press and release
// opens something on many desktops (Firefox toggles its menu bar on Alt, GNOME opens
// its overview on Super), so while such a hotkey is first pressed the key listener
// has one more key pressed and released through XTest: the focused program and the
// desktop then see a chord, not a lone modifier. The key types nothing and opens
// nothing (see quiet_keycode).
//
// XTestMenuKeySender has a display connection of its own, opened when it is made.
// menu_suppress_key_sender() (platform/key_simulator.h) hands out one process-wide
// sender, used on the key listener thread ("koru-hotkey").
#pragma once

struct _XDisplay;

namespace koru::platform {

class XTestMenuKeySender {
public:
    XTestMenuKeySender();
    ~XTestMenuKeySender();
    XTestMenuKeySender(const XTestMenuKeySender&) = delete;
    XTestMenuKeySender& operator=(const XTestMenuKeySender&) = delete;

    // False when the display cannot be opened or has no XTEST extension.
    bool ready() const { return ready_; }

    // Presses and releases the quiet key and waits until the X server has taken both,
    // so that they reach the focused program before any later key of the user's.
    // Answers how many of the two events were sent: 2, or 0 when the session cannot
    // take synthetic keys or the keymap has no quiet key.
    unsigned send();

    // The keycode that send() uses under the keymap the server has now; 0 when every
    // keycode has a key symbol.
    unsigned quiet_keycode();

private:
    _XDisplay* display_ = nullptr;
    bool ready_ = false;
};

// The process-wide sender's send(); a sender whose display could not be opened is
// made again at the next call. Any thread, one call at a time.
unsigned send_xtest_menu_suppress_key();

}  // namespace koru::platform
