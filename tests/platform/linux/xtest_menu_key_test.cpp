// The menu-suppress key on a real X server: a focused window of the test's own records
// the key events it is sent while the hotkey listener runs on its real key hook and
// its real XTest sender.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hotkey/hotkey_keys.h"
#include "hotkey/key_listener.h"
#include "platform/key_simulator.h"
#include "platform/linux/private_x_server.h"
#include "platform/linux/xinput2_key_hook.h"
#include "platform/linux/xtest_menu_key.h"
#include "support/env_vars.h"
#include "support/own_process.h"
#include "support/recording_app_handle.h"

#include <X11/keysym.h>

namespace koru::platform {
namespace {

using namespace std::chrono_literals;

struct ReceivedKey {
    unsigned keycode;
    bool press;
    std::string typed;  // what the key types under the keymap of the moment
    bool operator==(const ReceivedKey&) const = default;
};

void PrintTo(const ReceivedKey& k, std::ostream* os) {
    *os << (k.press ? "press " : "release ") << k.keycode << " \"" << k.typed << "\"";
}

// A window that has the keyboard focus and records every key event it receives, as a
// program of the user's would get them.
class FocusedWindow {
public:
    FocusedWindow() : d_(XOpenDisplay(nullptr)) {
        if (d_ == nullptr) return;
        window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 200, 100, 0, 0, 0);
        XSelectInput(d_, window_, KeyPressMask | KeyReleaseMask | FocusChangeMask | StructureNotifyMask);
        XMapWindow(d_, window_);
        if (!next_event([](const XEvent& e) { return e.type == MapNotify; })) return;
        XSetInputFocus(d_, window_, RevertToParent, CurrentTime);
        focused_ = next_event([](const XEvent& e) { return e.type == FocusIn; }).has_value();
    }
    ~FocusedWindow() {
        if (d_ != nullptr) XCloseDisplay(d_);
    }
    bool focused() const { return focused_; }

    // The keys received so far, once `done` holds for them (or 30 s have passed).
    std::vector<ReceivedKey> keys_once(const std::function<bool(const std::vector<ReceivedKey>&)>& done) {
        while (!done(keys_)) {
            if (!next_event([](const XEvent& e) { return e.type == KeyPress || e.type == KeyRelease; }))
                break;
        }
        return keys_;
    }

private:
    // Waits for the next event that `wanted` accepts, recording every key event on the way.
    std::optional<XEvent> next_event(const std::function<bool(const XEvent&)>& wanted) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            while (XPending(d_) > 0) {
                XEvent e;
                XNextEvent(d_, &e);
                if (e.type == KeyPress || e.type == KeyRelease) {
                    char text[16] = {};
                    KeySym sym = NoSymbol;
                    const int n = XLookupString(&e.xkey, text, sizeof text, &sym, nullptr);
                    keys_.push_back({e.xkey.keycode, e.type == KeyPress, std::string(text, static_cast<std::size_t>(n))});
                }
                if (wanted(e)) return e;
            }
            pollfd fd{ConnectionNumber(d_), POLLIN, 0};
            (void)::poll(&fd, 1, 100);
        }
        return std::nullopt;
    }

    Display* d_;
    Window window_ = 0;
    bool focused_ = false;
    std::vector<ReceivedKey> keys_;
};

// Whether the keymap gives `keycode` any key symbol.
bool has_symbols(Display* d, unsigned keycode) {
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(keycode), 1, &per);
    bool any = false;
    for (int i = 0; i < per; ++i) any = any || syms[i] != NoSymbol;
    XFree(syms);
    return any;
}

// The key symbols of the keymap, put back when the test ends.
class KeymapRestorer {
public:
    explicit KeymapRestorer(Display* d) : d_(d) {
        XDisplayKeycodes(d_, &min_, &max_);
        KeySym* map = XGetKeyboardMapping(d_, static_cast<KeyCode>(min_), max_ - min_ + 1, &per_);
        saved_.assign(map, map + (max_ - min_ + 1) * per_);
        XFree(map);
    }
    ~KeymapRestorer() {
        XChangeKeyboardMapping(d_, min_, per_, saved_.data(), max_ - min_ + 1);
        XSync(d_, False);
    }
    // Gives `keycode` the symbol `sym` (the rest of its symbols none).
    void map(unsigned keycode, KeySym sym) {
        std::vector<KeySym> syms(static_cast<std::size_t>(per_), NoSymbol);
        syms[0] = sym;
        XChangeKeyboardMapping(d_, static_cast<int>(keycode), per_, syms.data(), 1);
        XSync(d_, False);
    }
    std::vector<unsigned> free_keycodes() const {
        std::vector<unsigned> out;
        for (int kc = min_; kc <= max_; ++kc)
            if (!has_symbols(d_, static_cast<unsigned>(kc))) out.push_back(static_cast<unsigned>(kc));
        return out;
    }

private:
    Display* d_;
    int min_ = 0, max_ = 0, per_ = 0;
    std::vector<KeySym> saved_;
};

class CountingLauncher : public WorkerLauncher {
public:
    bool start_dictation(DictationJob) override { return true; }
    bool start_correction(CorrectionJob) override { return true; }
    bool start_discard(TakeSamples samples) override {
        discard_take(std::move(samples));
        return true;
    }
};

struct ListenerCase {
    const char* name;
    const char* hotkey;
    const char* correction_hotkey;
    unsigned pressed;  // keycode of the key held for a take
    bool quiet_key;    // whether a quiet key comes between its press and release
};

void PrintTo(const ListenerCase& c, std::ostream* os) { *os << c.name; }

class MenuSuppressKeyOnX : public ::testing::TestWithParam<ListenerCase> {};

TEST_P(MenuSuppressKeyOnX, FallsBetweenTheModifiersPressAndRelease) {
    if (!have_display()) GTEST_SKIP() << "no X server for this test (KORU_TEST_DISPLAY unset)";
    const ListenerCase& c = GetParam();
    FocusedWindow window;
    ASSERT_TRUE(window.focused());

    Settings settings = default_settings();
    settings.hotkey = c.hotkey;
    settings.mode = "hold";
    settings.correction_hotkey = c.correction_hotkey;
    settings.personal_learning = true;
    ::testing::internal::CaptureStdout();
    apply_hotkey_settings(settings);
    (void)::testing::internal::GetCapturedStdout();
    AppState state = make_app_state(settings);
    auto app = std::make_shared<koru::testing::RecordingAppHandle>();
    KeyListenerDeps deps{app, state.settings, state.recorder, state.last_text, std::make_shared<CountingLauncher>(),
                         nullptr, menu_suppress_key_sender(), nullptr};
    auto hook = std::make_shared<XInput2KeyHook>();
    std::promise<bool> installed;
    auto installed_future = installed.get_future();
    ::testing::internal::CaptureStdout();
    std::thread listener([&] { hotkey_thread(deps, std::make_unique<SharedHook>(hook, &installed)); });
    if (!installed_future.get()) {
        listener.join();
        (void)::testing::internal::GetCapturedStdout();
        FAIL() << "the key hook could not be installed";
    }

    XTestSender hands;
    hands.key(c.pressed, true);
    // The take has begun once "recording-changed" says so; the quiet key went out
    // before that, and reached the server before the release below is sent.
    const bool began = app->wait_for([](const auto& events) { return !events.empty(); }, 30s);
    hands.key(c.pressed, false);
    const auto keys = window.keys_once([&](const std::vector<ReceivedKey>& got) {
        return !got.empty() && got.back().keycode == c.pressed && !got.back().press;
    });
    const bool ended = app->wait_for(
        [](const auto& events) {
            return std::count_if(events.begin(), events.end(),
                                 [](const auto& e) { return e.name == "recording-changed"; }) >= 2;
        },
        30s);
    hook->stop();
    listener.join();
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(began);
    ASSERT_TRUE(ended);

    // The held key comes first and last (a key that repeats may come in between too).
    ASSERT_GE(keys.size(), 2u) << ::testing::PrintToString(keys);
    EXPECT_EQ(keys.front(), (ReceivedKey{c.pressed, true, ""}));
    EXPECT_EQ(keys.back(), (ReceivedKey{c.pressed, false, ""}));
    std::vector<ReceivedKey> others;
    for (const auto& k : keys)
        if (k.keycode != c.pressed) others.push_back(k);
    if (c.quiet_key) {
        ASSERT_EQ(others.size(), 2u) << ::testing::PrintToString(keys);
        const unsigned quiet = others[0].keycode;
        EXPECT_EQ(others, (std::vector<ReceivedKey>{{quiet, true, ""}, {quiet, false, ""}}));
        Display* d = XOpenDisplay(nullptr);
        EXPECT_FALSE(has_symbols(d, quiet)) << quiet;
        XCloseDisplay(d);
    } else {
        EXPECT_EQ(others, std::vector<ReceivedKey>{}) << ::testing::PrintToString(keys);
    }
    // The quiet key is the program's own: it neither ended the take nor began another.
    EXPECT_EQ(app->payloads("recording-changed"), (std::vector<std::string>{"true", "false"}));
}

INSTANTIATE_TEST_SUITE_P(
    Hotkeys, MenuSuppressKeyOnX,
    ::testing::Values(ListenerCase{"RightAlt", "AltRight", "", 108, true},
                      ListenerCase{"LeftAlt", "AltLeft", "", 64, true},
                      ListenerCase{"RightSuper", "MetaRight", "", 134, true},
                      ListenerCase{"LeftSuper", "MetaLeft", "", 133, true},
                      ListenerCase{"LeftAltAsCorrectionKey", "F8", "AltLeft", 64, true},
                      ListenerCase{"RightControl", "ControlRight", "", 105, false},
                      ListenerCase{"F8", "F8", "", 74, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(XTestMenuKeySender, TakesTheFirstKeycodeThatTheKeymapLeavesWithoutSymbols) {
    if (!have_display()) GTEST_SKIP() << "no X server for this test (KORU_TEST_DISPLAY unset)";
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    {
        KeymapRestorer keymap(d);
        const std::vector<unsigned> free = keymap.free_keycodes();
        ASSERT_GE(free.size(), 2u);
        XTestMenuKeySender sender;
        ASSERT_TRUE(sender.ready());
        EXPECT_EQ(sender.quiet_keycode(), free[0]);

        // A layout that gives that code a symbol: the next free one, read afresh.
        keymap.map(free[0], XK_a);
        EXPECT_EQ(sender.quiet_keycode(), free[1]);
        {
            FocusedWindow window;
            ASSERT_TRUE(window.focused());
            EXPECT_EQ(sender.send(), 2u);
            EXPECT_EQ(window.keys_once([](const auto& got) { return got.size() >= 2; }),
                      (std::vector<ReceivedKey>{{free[1], true, ""}, {free[1], false, ""}}));
        }

        // A keymap without a free code: nothing is sent, and the listener reports it.
        for (unsigned kc : free) keymap.map(kc, XK_b);
        EXPECT_EQ(sender.quiet_keycode(), 0u);
        EXPECT_EQ(sender.send(), 0u);
    }
    XCloseDisplay(d);
}

TEST(XTestMenuKeySender, WithoutADisplayNothingIsSentUntilOneIsThere) {
    KORU_IN_A_PROCESS_OF_ITS_OWN();
    if (!have_display()) GTEST_SKIP() << "no X server for this test (KORU_TEST_DISPLAY unset)";
    bool lone_ready = true;
    unsigned lone_sent = 0, shared_sent = 0;
    {
        koru::testing::ScopedEnvVar display("DISPLAY", ":987");
        XTestMenuKeySender lone;
        lone_ready = lone.ready();
        lone_sent = lone.send();
        shared_sent = send_xtest_menu_suppress_key();
    }
    EXPECT_FALSE(lone_ready);
    EXPECT_EQ(lone_sent, 0u);
    EXPECT_EQ(shared_sent, 0u);
    // The process-wide sender opens the display again at its next use.
    EXPECT_EQ(send_xtest_menu_suppress_key(), 2u);
}

}  // namespace
}  // namespace koru::platform
