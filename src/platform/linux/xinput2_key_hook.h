// XInput2KeyHook: the global key listener on X11. It opens its own display connection
// and selects XInput2 raw key events on the root window: it only listens (nothing is
// grabbed), so every key still reaches the focused program, and raw events arrive even
// while another client grabs the keyboard. Raw events carry no auto-repeat: a held
// key gives one press and one release. Keys that this program sent itself through
// XTest (see synthetic_keys.h) are delivered marked synthetic.
// install() and run() on the listener thread; stop() from any thread.
#pragma once

#include <atomic>
#include <set>

#include "platform/key_hook.h"

struct _XDisplay;

namespace koru::platform {

class XInput2KeyHook : public KeyHook {
public:
    XInput2KeyHook();
    ~XInput2KeyHook() override;
    XInput2KeyHook(const XInput2KeyHook&) = delete;
    XInput2KeyHook& operator=(const XInput2KeyHook&) = delete;

    Status install() override;
    void run(const std::function<void(const KeyEvent&)>& on_event) override;
    void stop() override;

private:
    void refresh_xtest_devices();
    void handle_pending(const std::function<void(const KeyEvent&)>& on_event);

    _XDisplay* display_ = nullptr;
    int xi_opcode_ = 0;
    std::set<int> xtest_devices_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
};

}  // namespace koru::platform
