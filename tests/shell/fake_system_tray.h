// An XEmbed system tray on the test X display, for the tray's tests: a small X client
// of its own that takes the screen's "_NET_SYSTEM_TRAY_S0" selection, tells the
// clients so (the MANAGER message), and docks each icon that asks: it reparents the
// icon's window into its own window at the top-left corner of the screen, maps it
// and sends the XEmbed "embedded" notice. It serves on a thread of its own, with a
// display connection of its own; ending it (the destructor) closes the connection,
// which gives up the selection as a tray that exits does.
// Include it before shell_env.h, which undoes Xlib's macros that XFixes' header needs.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace koru::testing {

class FakeSystemTray {
public:
    static constexpr int kIconSize = 32;

    FakeSystemTray() {
        if (::pipe(stop_) != 0) return;
        dpy_ = XOpenDisplay(nullptr);
        if (dpy_ == nullptr) return;
        // An icon may go before it is docked: a vanished window is no failure.
        XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
        const int screen = DefaultScreen(dpy_);
        const Window root = RootWindow(dpy_, screen);
        selection_ = XInternAtom(dpy_, "_NET_SYSTEM_TRAY_S0", False);
        opcode_ = XInternAtom(dpy_, "_NET_SYSTEM_TRAY_OPCODE", False);
        xembed_ = XInternAtom(dpy_, "_XEMBED", False);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = BlackPixel(dpy_, screen);
        attributes.event_mask = SubstructureNotifyMask;
        tray_ = XCreateWindow(dpy_, root, 0, 0, 2 * kIconSize, kIconSize, 0, CopyFromParent, InputOutput,
                              CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
        const long horizontal = 0;
        XChangeProperty(dpy_, tray_, XInternAtom(dpy_, "_NET_SYSTEM_TRAY_ORIENTATION", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&horizontal), 1);
        XMapRaised(dpy_, tray_);
        XSetSelectionOwner(dpy_, selection_, tray_, CurrentTime);
        if (XGetSelectionOwner(dpy_, selection_) != tray_) return;
        XEvent manager{};
        manager.xclient.type = ClientMessage;
        manager.xclient.window = root;
        manager.xclient.message_type = XInternAtom(dpy_, "MANAGER", False);
        manager.xclient.format = 32;
        manager.xclient.data.l[0] = CurrentTime;
        manager.xclient.data.l[1] = static_cast<long>(selection_);
        manager.xclient.data.l[2] = static_cast<long>(tray_);
        XSendEvent(dpy_, root, False, StructureNotifyMask, &manager);
        XFlush(dpy_);
        ok_ = true;
        thread_ = std::thread([this] { serve(); });
    }

    ~FakeSystemTray() {
        if (thread_.joinable()) {
            const char stop = 1;
            (void)::write(stop_[1], &stop, 1);
            thread_.join();
        }
        if (dpy_ != nullptr) XCloseDisplay(dpy_);
        for (const int fd : stop_)
            if (fd >= 0) ::close(fd);
    }

    FakeSystemTray(const FakeSystemTray&) = delete;
    FakeSystemTray& operator=(const FakeSystemTray&) = delete;

    bool ok() const { return ok_; }
    // Docks only the icons of process `pid` from now on (and icons whose process is not
    // named): other programs on the shared test display that see this tray, started by
    // tests running beside this one, are only counted among the requesters.
    void only_from(long pid) { only_pid_.store(pid); }
    // The icon window docked now (0: none).
    Window docked() const { return docked_.load(); }
    int dock_requests() const { return dock_requests_.load(); }
    // The process (_NET_WM_PID; 0 when the icon window has none) of each icon that asked
    // to dock, in order: a program left over on the display may dock too.
    std::vector<long> requesters() const {
        std::lock_guard<std::mutex> lock(requesters_mutex_);
        return requesters_;
    }

private:
    void serve() {
        while (true) {
            pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (XPending(dpy_) == 0 && ::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents != 0) return;
            while (XPending(dpy_) > 0) {
                XEvent event;
                XNextEvent(dpy_, &event);
                handle(event);
            }
        }
    }

    void handle(const XEvent& event) {
        if (event.type == ClientMessage && event.xclient.message_type == opcode_ && event.xclient.data.l[1] == 0) {
            dock(static_cast<Window>(event.xclient.data.l[2]));
        } else if ((event.type == DestroyNotify && event.xdestroywindow.window == docked_.load()) ||
                   (event.type == UnmapNotify && event.xunmap.event == tray_ &&
                    event.xunmap.window == docked_.load()) ||
                   (event.type == ReparentNotify && event.xreparent.window == docked_.load() &&
                    event.xreparent.parent != tray_)) {
            // A hidden icon stays embedded but unmapped, as in a real tray: not shown.
            docked_.store(0);
        } else if (event.type == MapNotify && event.xmap.event == tray_ && event.xmap.window != docked_.load() &&
                   accepted(event.xmap.window)) {
            // An embedded icon shown again without a new request.
            docked_.store(event.xmap.window);
        }
    }

    long pid_of(Window icon) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        long pid = 0;
        if (XGetWindowProperty(dpy_, icon, XInternAtom(dpy_, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                               &format, &count, &after, &data) == Success &&
            data != nullptr && format == 32 && count == 1)
            pid = *reinterpret_cast<long*>(data);
        if (data != nullptr) XFree(data);
        return pid;
    }

    bool accepted(Window icon) {
        const long only = only_pid_.load();
        if (only == 0) return true;
        const long pid = pid_of(icon);
        return pid == 0 || pid == only;
    }

    void dock(Window icon) {
        {
            std::lock_guard<std::mutex> lock(requesters_mutex_);
            requesters_.push_back(pid_of(icon));
        }
        if (!accepted(icon)) return;
        dock_requests_.fetch_add(1);
        // A tray that goes away leaves the icon unmapped on the root window, not shown there.
        XFixesChangeSaveSet(dpy_, icon, SetModeInsert, SaveSetRoot, SaveSetUnmap);
        XReparentWindow(dpy_, icon, tray_, 0, 0);
        XResizeWindow(dpy_, icon, kIconSize, kIconSize);
        XMapRaised(dpy_, icon);
        XEvent embedded{};
        embedded.xclient.type = ClientMessage;
        embedded.xclient.window = icon;
        embedded.xclient.message_type = xembed_;
        embedded.xclient.format = 32;
        embedded.xclient.data.l[0] = CurrentTime;
        embedded.xclient.data.l[1] = 0;  // XEMBED_EMBEDDED_NOTIFY
        embedded.xclient.data.l[3] = static_cast<long>(tray_);
        XSendEvent(dpy_, icon, False, NoEventMask, &embedded);
        XFlush(dpy_);
        docked_.store(icon);
    }

    Display* dpy_ = nullptr;
    Window tray_ = 0;
    Atom selection_ = 0, opcode_ = 0, xembed_ = 0;
    int stop_[2] = {-1, -1};
    bool ok_ = false;
    std::thread thread_;
    std::atomic<Window> docked_{0};
    std::atomic<int> dock_requests_{0};
    std::atomic<long> only_pid_{0};
    mutable std::mutex requesters_mutex_;
    std::vector<long> requesters_;
};

}  // namespace koru::testing
