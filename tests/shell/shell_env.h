// Helpers of the shell's tests: a private D-Bus session bus per test (the program's
// bus name must not meet another test's; support/private_bus.h), the program as a
// child process, looking at its windows through Xlib, clicking its tray menu over
// D-Bus, and a screenshot.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/tray_host_client.h"
#include "support/private_bus.h"
#include "support/temp_home.h"

// Xlib's macros collide with names in the test code.
#undef Status
#undef None
#undef Bool

namespace koru::testing {

inline bool have_test_display() {
    const char* flag = std::getenv("KORU_TEST_DISPLAY");
    const char* display = std::getenv("DISPLAY");
    return flag != nullptr && *flag == '1' && display != nullptr && *display != '\0';
}

// The processes whose parent is `parent`, from /proc/<pid>/stat.
inline std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_file_bytes(e.path() / "stat");
        const std::size_t close = stat.rfind(')');
        char state = 0;
        long ppid = 0;
        if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 &&
            ppid == parent)
            children.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return children;
}

// The program under test, with its standard output and error kept in files.
class Program {
public:
    explicit Program(std::vector<std::string> args = {}, std::vector<std::string> unset_env = {},
                     std::vector<std::pair<std::string, std::string>> set_env = {}) {
        dir_ = make_temp_dir("koru-program");
        pid_ = ::fork();
        if (pid_ == 0) {
            // A test ended from outside (ctest's limit) takes its program with it: one
            // left running would take the next tests' hotkey presses and selections.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (const auto& name : unset_env) ::unsetenv(name.c_str());
            for (const auto& [name, value] : set_env) ::setenv(name.c_str(), value.c_str(), 1);
            const int out = ::open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(err, 2);
            std::vector<char*> argv;
            std::string program = KORU_PROGRAM;
            argv.push_back(program.data());
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            _exit(127);
        }
    }
    ~Program() {
        if (pid_ > 0 && !exit_code_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    pid_t pid() const { return pid_; }

    // The exit code once the program has ended within `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        if (exit_code_) return exit_code_;
        wait_until(
            [&] {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                    return true;
                }
                return false;
            },
            limit);
        return exit_code_;
    }

    bool running() { return !wait_exit(std::chrono::milliseconds(0)); }
    std::string out() const { return read_file_bytes(dir_ / "stdout"); }
    std::string err() const { return read_file_bytes(dir_ / "stderr"); }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

// Looks at the windows of a process on the test display.
class XWindows {
public:
    XWindows() : dpy_(XOpenDisplay(nullptr)) {
        // Windows come and go while they are looked at: a vanished one is no failure.
        XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    }
    ~XWindows() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    Display* display() const { return dpy_; }

    // The client window titled `title` that belongs to process `pid` (0 when none).
    Window find(pid_t pid, const std::string& title) { return search(DefaultRootWindow(dpy_), pid, title); }

    bool viewable(Window w) {
        XWindowAttributes a;
        return w != 0 && XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
    }

    // The window is there (shown or not): it has not been destroyed.
    bool exists(Window w) {
        XWindowAttributes a;
        return w != 0 && XGetWindowAttributes(dpy_, w, &a) != 0;
    }

    // A pop-up menu of process `pid` that is open now (0 when none).
    Window open_menu(pid_t pid) {
        const Atom menu = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
        Window root, parent, *children = nullptr;
        unsigned int count = 0;
        Window found = 0;
        if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &children, &count)) return 0;
        for (unsigned int i = 0; i < count && !found; ++i) {
            const Window w = children[i];
            const auto owner = cardinal(w, "_NET_WM_PID", XA_CARDINAL);
            if (!viewable(w) || !owner || static_cast<pid_t>(*owner) != pid) continue;
            const auto kind = cardinal(w, "_NET_WM_WINDOW_TYPE", XA_ATOM);
            if (kind && static_cast<Atom>(*kind) == menu) found = w;
        }
        if (children) XFree(children);
        return found;
    }

    std::pair<int, int> size(Window w) {
        XWindowAttributes a{};
        XGetWindowAttributes(dpy_, w, &a);
        return {a.width, a.height};
    }

    // The window's top-left corner on the screen.
    std::pair<int, int> position(Window w) {
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
        return {x, y};
    }

    std::pair<int, int> screen_size() {
        return {DisplayWidth(dpy_, DefaultScreen(dpy_)), DisplayHeight(dpy_, DefaultScreen(dpy_))};
    }

    // Number of rectangles in the window's input shape (0: every click passes through).
    int input_rectangles(Window w) {
        int count = 0, ordering = 0;
        XRectangle* rects = XShapeGetRectangles(dpy_, w, ShapeInput, &count, &ordering);
        if (rects) XFree(rects);
        return count;
    }

    // WM_HINTS "input": whether the window asks the window manager for the focus.
    std::optional<bool> accepts_focus(Window w) {
        XWMHints* hints = XGetWMHints(dpy_, w);
        if (!hints) return std::nullopt;
        std::optional<bool> input;
        if (hints->flags & InputHint) input = hints->input != 0;
        XFree(hints);
        return input;
    }

    Window active_window() {
        const auto v = cardinal(DefaultRootWindow(dpy_), "_NET_ACTIVE_WINDOW", XA_WINDOW);
        return v ? static_cast<Window>(*v) : 0;
    }

    // The window manager's close request, as the title bar's close button sends it.
    void request_close(Window w) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(dpy_, w, False, NoEventMask, &ev);
        XFlush(dpy_);
    }

    // The whole screen as a PNG file.
    bool screenshot(const std::filesystem::path& file) {
        const Window root = DefaultRootWindow(dpy_);
        XWindowAttributes a{};
        XGetWindowAttributes(dpy_, root, &a);
        XImage* image = XGetImage(dpy_, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
        if (!image) return false;
        std::vector<guchar> rgb(static_cast<std::size_t>(a.width) * a.height * 3);
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x) {
                const unsigned long p = XGetPixel(image, x, y);
                guchar* d = &rgb[(static_cast<std::size_t>(y) * a.width + x) * 3];
                d[0] = (p >> 16) & 0xff;
                d[1] = (p >> 8) & 0xff;
                d[2] = p & 0xff;
            }
        XDestroyImage(image);
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, a.width, a.height,
                                                     a.width * 3, nullptr, nullptr);
        const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
        g_object_unref(pixbuf);
        return saved;
    }

private:
    std::optional<unsigned long> cardinal(Window w, const char* name, Atom type) {
        Atom actual;
        int format;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        std::optional<unsigned long> value;
        if (XGetWindowProperty(dpy_, w, XInternAtom(dpy_, name, False), 0, 1, False, type, &actual, &format, &n,
                               &after, &data) == Success &&
            data && n == 1)
            value = *reinterpret_cast<unsigned long*>(data);
        if (data) XFree(data);
        return value;
    }

    Window search(Window w, pid_t pid, const std::string& title) {
        char* name = nullptr;
        if (XFetchName(dpy_, w, &name) && name) {
            const bool same = title == name;
            XFree(name);
            const auto owner = cardinal(w, "_NET_WM_PID", XA_CARDINAL);
            if (same && owner && static_cast<pid_t>(*owner) == pid) return w;
        }
        Window root, parent, *children = nullptr;
        unsigned int count = 0;
        Window found = 0;
        if (XQueryTree(dpy_, w, &root, &parent, &children, &count)) {
            for (unsigned int i = 0; i < count && !found; ++i) found = search(children[i], pid, title);
            if (children) XFree(children);
        }
        return found;
    }

    Display* dpy_;
};

// A compositing manager (xcompmgr) for the run of one test, so the HUD's transparency
// holds and its idle window is shown.
class Compositor {
public:
    Compositor() {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            execlp("xcompmgr", "xcompmgr", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Ready once it holds the screen's compositing-manager selection.
        if (Display* dpy = XOpenDisplay(nullptr)) {
            const Atom cm = XInternAtom(dpy, "_NET_WM_CM_S0", False);
            wait_until([&] { return XGetSelectionOwner(dpy, cm) != 0; }, std::chrono::seconds(5));
            XCloseDisplay(dpy);
        }
    }
    ~Compositor() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;

private:
    pid_t pid_ = -1;
};

// Chooses the tray menu item labelled `label` through the menu the tray exports on the
// session bus (the same path a panel takes: the item's Menu, its layout, a click).
inline bool click_tray_item(const std::string& bus_address, const std::string& label) {
    TrayHostClient host(bus_address);
    if (!host.ok()) return false;
    const char* program = "com.koru.app";
    const std::optional<std::string> menu =
        host.text_property(program, "/StatusNotifierItem", TrayHostClient::kItemInterface, "Menu");
    if (!menu) return false;
    const std::optional<TrayMenuLayout> layout = host.layout(program, *menu);
    if (!layout) return false;
    const std::optional<gint32> id = layout->id_of(label);
    if (!id) return false;
    // Sent is enough: "終了" may end the program before its answer leaves.
    (void)host.menu_event(program, *menu, *id, "clicked");
    return true;
}

}  // namespace koru::testing
