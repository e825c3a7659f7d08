// XTestKeySimulator: the key simulator of an X11 session, sending keys through the
// XTEST extension on a display connection of its own (opened when it is created,
// closed when it is discarded, so each keystroke sequence sees the current keymap).
// Every event it sends is noted first (synthetic_keys.h) so that the product's own
// key listener can tell it from the user's keys. One thread at a time.
#pragma once

#include <string>
#include <vector>

#include "platform/key_simulator.h"

struct _XDisplay;

namespace koru::platform {

class XTestKeySimulator final : public KeySimulator {
public:
    XTestKeySimulator();
    ~XTestKeySimulator() override;
    XTestKeySimulator(const XTestKeySimulator&) = delete;
    XTestKeySimulator& operator=(const XTestKeySimulator&) = delete;

    Status key(NamedKey key, KeyAction action) override;
    Status character(char32_t character, KeyAction action) override;
    void prepare_character(char32_t character) override;
    void send_together() override { together_ = true; }

    // The X keycode that `key(k, ...)` sends; 0 when the keymap has none.
    unsigned keycode_of(NamedKey k);
    // The X keycode that `character(c, ...)` sends; 0 when the layout has none.
    unsigned keycode_for_character(char32_t c);

private:
    Status send(unsigned keycode, KeyAction action);
    Status send_one(unsigned keycode, bool press);

    _XDisplay* display_ = nullptr;
    std::string unavailable_;        // why no key can be sent; empty when ready
    std::vector<unsigned> held_;     // keycodes pressed and not yet released, in order
    char32_t prepared_character_ = 0;  // looked up by prepare_character, with its keycode
    unsigned prepared_keycode_ = 0;
    bool together_ = false;  // keys wait in Xlib's buffer until the simulator is discarded
};

}  // namespace koru::platform
