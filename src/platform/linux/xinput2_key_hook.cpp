#include "platform/linux/xinput2_key_hook.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#undef Status  // Xlib's macro would hide koru::Status
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/linux/synthetic_keys.h"
#include "platform/linux/x11_keycodes.h"
#include "util/os_error.h"

namespace koru::platform {

XInput2KeyHook::XInput2KeyHook() = default;

XInput2KeyHook::~XInput2KeyHook() {
    if (display_ != nullptr) XCloseDisplay(display_);
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

Status XInput2KeyHook::install() {
    if (display_ != nullptr) return {};
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return Err("X ディスプレイに接続できません");

    int event_base = 0, error_base = 0;
    if (!XQueryExtension(display, "XInputExtension", &xi_opcode_, &event_base, &error_base)) {
        XCloseDisplay(display);
        return Err("X サーバーに XInput 拡張がありません");
    }
    int major = 2, minor = 2;
    if (XIQueryVersion(display, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2)) {
        XCloseDisplay(display);
        return Err("X サーバーが XInput 2.2 に対応していません");
    }
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int e = errno;
        XCloseDisplay(display);
        return Err(os_error_text(e));
    }

    // Raw events of the master keyboards name the physical (or XTest) device as their
    // source, so each key arrives once; the hierarchy events keep the XTest list current.
    unsigned char key_mask[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(key_mask, XI_RawKeyPress);
    XISetMask(key_mask, XI_RawKeyRelease);
    unsigned char hierarchy_mask[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(hierarchy_mask, XI_HierarchyChanged);
    XIEventMask masks[2] = {
        {XIAllMasterDevices, static_cast<int>(sizeof key_mask), key_mask},
        {XIAllDevices, static_cast<int>(sizeof hierarchy_mask), hierarchy_mask},
    };
    XISelectEvents(display, DefaultRootWindow(display), masks, 2);
    display_ = display;
    refresh_xtest_devices();
    XSync(display_, False);
    return {};
}

void XInput2KeyHook::refresh_xtest_devices() {
    xtest_devices_.clear();
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count);
    if (devices == nullptr) return;
    for (int i = 0; i < count; ++i) {
        if (devices[i].use == XISlaveKeyboard && devices[i].name != nullptr &&
            std::string_view(devices[i].name).find("XTEST") != std::string_view::npos)
            xtest_devices_.insert(devices[i].deviceid);
    }
    XIFreeDeviceInfo(devices);
}

void XInput2KeyHook::handle_pending(const std::function<void(const KeyEvent&)>& on_event) {
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        XGenericEventCookie* cookie = &event.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != xi_opcode_) continue;
        if (!XGetEventData(display_, cookie)) continue;
        if (cookie->evtype == XI_HierarchyChanged) {
            refresh_xtest_devices();
        } else if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
            const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
            const auto keycode = static_cast<unsigned>(raw->detail);
            const bool press = cookie->evtype == XI_RawKeyPress;
            const bool from_xtest = xtest_devices_.count(raw->sourceid) != 0;
            const bool ours = from_xtest && take_own_synthetic_key(keycode, press);
            if (const auto vk = x11::keycode_to_vk(keycode)) {
                on_event(KeyEvent{press ? KeyAction::press : KeyAction::release, *vk, ours});
            }
        }
        XFreeEventData(display_, cookie);
    }
}

void XInput2KeyHook::run(const std::function<void(const KeyEvent&)>& on_event) {
    if (display_ == nullptr) return;
    const int x_fd = ConnectionNumber(display_);
    while (!stopping_.load()) {
        handle_pending(on_event);
        if (stopping_.load()) break;
        pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        const int rc = ::poll(fds, 2, -1);
        if (rc < 0 && errno != EINTR) break;
        if (fds[0].revents & (POLLERR | POLLHUP)) break;  // the X server went away
    }
}

void XInput2KeyHook::stop() {
    stopping_.store(true);
    if (wake_[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
    }
}

std::unique_ptr<KeyHook> make_system_key_hook() { return std::make_unique<XInput2KeyHook>(); }

}  // namespace koru::platform
