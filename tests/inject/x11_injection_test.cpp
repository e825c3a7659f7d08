// Injection for real on the test X display (Xvfb with openbox): a GTK text field and
// xterm receive the pasted text, the clipboard is served to and read from other
// programs (within the read's bounds of size and time, also beside an owner that sends
// a huge or never-ending text: tests/inject/selection_owner.c) and each selection
// restored on its own, the foreground program is named (also a window that a Python
// script opens), and our own synthetic keys are told apart from other keys. Without a
// display the tests skip, except those that check the failure texts of a missing
// display.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "inject/inject.h"
#include "platform/linux/synthetic_keys.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_foreground_app.h"
#include "platform/linux/xtest_key_simulator.h"
#include "support/child_process.h"
#include "support/env_vars.h"
#include "support/temp_home.h"
#include "support/x_display_lock.h"

// Last: Xlib defines short macros (None, True, Status) that other headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#undef Status

extern char** environ;

namespace koru {
namespace {

using Child = koru::testing::ChildProcess;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

bool have_test_display() { return std::getenv("KORU_TEST_DISPLAY") && std::getenv("DISPLAY"); }

// True once a window manager runs on the display (it may still be starting when the
// first test begins): it announces itself with _NET_SUPPORTING_WM_CHECK on the root.
bool have_window_manager() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    const bool running = wait_until(
        [&] {
            Atom type = None;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            const int rc = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type,
                                              &format, &items, &after, &data);
            if (data) XFree(data);
            return rc == 0 && type == XA_WINDOW && items == 1;
        },
        5s);
    XCloseDisplay(d);
    return running;
}

const std::vector<std::string> kGtkEnv = {"NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory", "GDK_BACKEND=x11",
                                          "GTK_IM_MODULE=gtk-im-context-simple"};

// The window that owns `selection` ("CLIPBOARD", "PRIMARY"); None when nobody does.
Window selection_owner(const char* selection) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return None;
    const Window owner = XGetSelectionOwner(d, XInternAtom(d, selection, False));
    XCloseDisplay(d);
    return owner;
}

// Leaves `selection` to nobody, as when no program has put anything there.
void empty_selection(const char* selection) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    XSetSelectionOwner(d, XInternAtom(d, selection, False), None, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
}

class XDisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_test_display()) GTEST_SKIP() << "no test X display (KORU_TEST_DISPLAY/DISPLAY unset)";
        lock_.emplace();
    }
    std::optional<testing::XDisplayLock> lock_;
};

class TextFieldTest : public XDisplayTest {
protected:
    void SetUp() override {
        XDisplayTest::SetUp();
        if (IsSkipped()) return;
#ifndef KORU_TEXT_FIELD_EXE
        GTEST_SKIP() << "the GTK test window was not built (no GTK 3)";
#else
        if (!have_window_manager()) GTEST_SKIP() << "no window manager on the test display (_NET_ACTIVE_WINDOW)";
        field_.emplace(std::vector<std::string>{KORU_TEXT_FIELD_EXE}, kGtkEnv);
        ASSERT_TRUE(field_->started());
        ASSERT_TRUE(field_->expect("focus")) << "the text field never got the focus";
        ASSERT_TRUE(wait_until([] { return foreground_app_name() == "koru-text-field"; }))
            << "foreground: " << foreground_app_name();
#endif
    }
    Child& field() { return *field_; }
    std::optional<Child> field_;
};

TEST_F(TextFieldTest, PastesJapaneseTextIntoTheFocusedField) {
    EXPECT_EQ(foreground_app_name(), "koru-text-field");
    const std::string text = "こんにちは、世界。音声入力のテスト";
    ASSERT_TRUE(inject_text(text, false, false));
    EXPECT_EQ(field().expect("changed"), text);
    // Without the restore the clipboard and PRIMARY keep the inserted text.
    field().send("clipboard");
    EXPECT_EQ(field().expect("clipboard"), text);
    field().send("primary");
    EXPECT_EQ(field().expect("primary"), text);
}

TEST_F(TextFieldTest, RestoreClipboardPutsTheEarlierTextBack) {
    field().send("copy 前のクリップボード abc");
    ASSERT_TRUE(field().expect("copied"));
    const std::string text = "復元のテスト";
    ASSERT_TRUE(inject_text(text, true, false));
    EXPECT_EQ(field().expect("changed"), text);
    field().send("clipboard");
    EXPECT_EQ(field().expect("clipboard"), "前のクリップボード abc");
}

// The field's program holds "a" as CLIPBOARD and "b" as PRIMARY; the paste fills both,
// and the restore gives each its own text back.
TEST_F(TextFieldTest, RestoreGivesEachSelectionItsOwnText) {
    field().send("copy a");
    ASSERT_TRUE(field().expect("copied"));
    field().send("select b");
    ASSERT_TRUE(field().expect("selected"));
    const std::string text = "選択ごとに戻す";
    ASSERT_TRUE(inject_text(text, true, false));
    EXPECT_EQ(field().expect("changed"), text);
    field().send("clipboard");
    EXPECT_EQ(field().expect("clipboard"), "a");
    field().send("primary");
    EXPECT_EQ(field().expect("primary"), "b");
}

// A PRIMARY that held nothing is left to nobody again. A CLIPBOARD that held nothing
// keeps the inserted text, as with restore off, and PRIMARY still gets its own back.
TEST_F(TextFieldTest, RestoreLeavesAnEmptyPrimarySelectionEmpty) {
    field().send("copy a");
    ASSERT_TRUE(field().expect("copied"));
    empty_selection("PRIMARY");
    ASSERT_TRUE(inject_text("一回目", true, false));
    EXPECT_EQ(field().expect("changed"), "一回目");
    EXPECT_EQ(selection_owner("PRIMARY"), static_cast<Window>(None));
    field().send("primary");
    EXPECT_TRUE(field().expect("primary-none"));
    field().send("clipboard");
    EXPECT_EQ(field().expect("clipboard"), "a");

    field().send("clear");
    ASSERT_TRUE(field().expect("cleared"));
    empty_selection("CLIPBOARD");
    field().send("select b");
    ASSERT_TRUE(field().expect("selected"));
    ASSERT_TRUE(inject_text("二回目", true, false));
    EXPECT_EQ(field().expect("changed"), "二回目");
    field().send("clipboard");
    EXPECT_EQ(field().expect("clipboard"), "二回目");
    field().send("primary");
    EXPECT_EQ(field().expect("primary"), "b");
}

TEST_F(TextFieldTest, AutoEnterSendsReturnAfterThePaste) {
    const std::string text = "送信します";
    ASSERT_TRUE(inject_text(text, false, true));
    EXPECT_EQ(field().expect("changed"), text);
    EXPECT_EQ(field().expect("activate"), text);
}

TEST_F(TextFieldTest, ReadsTheTextThatAnotherProgramOwns) {
    field().send("copy 他のプログラムの文字 ✓");
    ASSERT_TRUE(field().expect("copied"));
    platform::X11Clipboard reader;
    auto got = reader.read_text();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "他のプログラムの文字 ✓");
}

// This process's memory from /proc/self/status ("VmRSS", "VmHWM"), in KiB.
long own_memory_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// Sets this process's peak resident memory back to what is resident now.
bool reset_peak_memory() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

// Owners of PRIMARY that hand over far more text than a take keeps, or never end it:
// the take reads no more than its bound and waits no longer than its bound, pastes,
// gives CLIPBOARD its text back and counts PRIMARY as not saved (left to nobody, with
// one line saying why). The take after it, with an ordinary selection, saves and
// restores that one as quickly as the take before.
TEST_F(TextFieldTest, APrimarySelectionPastTheBoundsHoldsNoTake) {
#ifndef KORU_SELECTION_OWNER_EXE
    GTEST_SKIP() << "the selection owner was not built";
#else
    ASSERT_TRUE(reset_peak_memory()) << "/proc/self/clear_refs does not take 5";
    const auto save_step = InjectTimings{}.save_step;
    // One ordinary take (CLIPBOARD and PRIMARY from the field), timed.
    const auto ordinary_take = [&](const std::string& text) -> std::chrono::steady_clock::duration {
        field().send("clear");
        EXPECT_TRUE(field().expect("cleared"));
        field().send("copy a");
        EXPECT_TRUE(field().expect("copied"));
        field().send("select b");
        EXPECT_TRUE(field().expect("selected"));
        ::testing::internal::CaptureStderr();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(inject_text(text, true, false));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << text;
        EXPECT_EQ(field().expect("changed"), text);
        field().send("clipboard");
        EXPECT_EQ(field().expect("clipboard"), "a") << text;
        field().send("primary");
        EXPECT_EQ(field().expect("primary"), "b") << text;
        return took;
    };
    const auto before = ordinary_take("前の取り込み");

    struct Case {
        const char* mode;
        const char* bytes;
    };
    const Case cases[] = {
        {"endless", "65536"},    // INCR that never sends its closing piece
        {"drip", "65536"},       // INCR whose pieces come too slowly ever to end
        {"incr", "67108864"},    // 64 MiB in pieces
        {"whole", "67108864"},   // 64 MiB in one property
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        field().send("clear");
        ASSERT_TRUE(field().expect("cleared"));
        field().send("copy a");
        ASSERT_TRUE(field().expect("copied"));
        auto owner = std::make_unique<Child>(std::vector<std::string>{KORU_SELECTION_OWNER_EXE, "PRIMARY", c.mode,
                                                                      c.bytes});
        ASSERT_TRUE(owner->expect("owned"));

        const std::string text = std::string("大きな選択の後 ") + c.mode;
        const long resident = own_memory_kib("VmRSS");
        ASSERT_TRUE(reset_peak_memory());
        ::testing::internal::CaptureStderr();
        const auto start = std::chrono::steady_clock::now();
        auto take = std::async(std::launch::async, [&] { return inject_text(text, true, false); });
        // The save step's own bound, and a generous allowance for a loaded machine.
        const auto pasted = field().expect("changed", save_step + 2s);
        if (!pasted || take.wait_for(5s) != std::future_status::ready) {
            ADD_FAILURE() << "the take still waits for the owner of PRIMARY after "
                          << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
                          << " s";
            owner.reset();  // lets the take go
        }
        EXPECT_TRUE(take.get());
        const std::string log = ::testing::internal::GetCapturedStderr();
        const long grown_kib = own_memory_kib("VmHWM") - resident;

        EXPECT_EQ(pasted.value_or(""), text);
        EXPECT_LT(grown_kib, 64 * 1024) << "the take's peak memory grew by " << grown_kib << " KiB";
        EXPECT_EQ(log.rfind("[inject] プライマリ選択のテキストを保存しませんでした（", 0), 0u) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        field().send("clipboard");
        EXPECT_EQ(field().expect("clipboard"), "a");
        EXPECT_EQ(selection_owner("PRIMARY"), static_cast<Window>(None));

        const auto after = ordinary_take(std::string("次の取り込み ") + c.mode);
        EXPECT_LT(after, 2 * before + 500ms) << "before: " << std::chrono::duration<double>(before).count() << " s";
    }
#endif
}

class XtermTest : public XDisplayTest {};

TEST_F(XtermTest, TerminalGetsShiftInsertAndIsNamed) {
    if (!have_window_manager()) GTEST_SKIP() << "no window manager on the test display (_NET_ACTIVE_WINDOW)";
    if (!fs::exists("/usr/bin/xterm")) GTEST_SKIP() << "xterm is not installed";
    const fs::path dir = testing::make_temp_dir("koru-xterm");
    const fs::path out = dir / "line.txt";
    // The shell inside xterm writes the one line it reads; Ctrl+V would give a
    // literal ^V there instead of the text.
    Child term({"/usr/bin/xterm", "-e", "/bin/sh", "-c", "IFS= read -r line; printf '%s' \"$line\" > " +
                                                             out.string() + "; sleep 5"},
               {"LC_ALL=C.UTF-8"});
    ASSERT_TRUE(term.started());
    ASSERT_TRUE(wait_until([] { return foreground_app_name() == "xterm"; })) << foreground_app_name();
    const std::string text = "echo 端末への貼り付け";
    ASSERT_TRUE(inject_text(text, true, true));
    EXPECT_TRUE(wait_until([&] { return testing::read_file_bytes(out) == text; }))
        << "xterm read: " << testing::read_file_bytes(out);
    fs::remove_all(dir);
}

// A window that a Python script opens (tests/inject/script_window.py): the process
// that owns it is the interpreter. Installed as terminator is (a script named for the
// program, started through its #! line), it is named for the script and, being a
// terminal, gets Shift+Insert; started by hand with options before the script, it is
// named for the script and gets Ctrl+V.
class ScriptWindowTest : public XDisplayTest {};

TEST_F(ScriptWindowTest, IsNamedForTheScriptAndATerminalGetsShiftInsert) {
    if (!have_window_manager()) GTEST_SKIP() << "no window manager on the test display (_NET_ACTIVE_WINDOW)";
    if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
    const fs::path source = KORU_SOURCE_DIR "/tests/inject/script_window.py";
    const fs::path dir = testing::make_temp_dir("koru-script-window");
    const fs::path installed = dir / "terminator";
    fs::copy_file(source, installed);
    fs::permissions(installed, fs::perms::owner_all);
    struct Case {
        std::vector<std::string> argv;
        std::string name, paste;
    };
    const Case cases[] = {
        {{installed.string()}, "terminator", "Insert shift"},
        {{"/usr/bin/python3", "-u", "-X", "utf8", source.string()}, "script_window", "v control"},
    };
    for (const auto& c : cases) {
        Child window(c.argv);
        ASSERT_TRUE(window.started());
        ASSERT_TRUE(window.expect("focus", 20s)) << c.name << ": the window never got the focus";
        ASSERT_TRUE(wait_until([&] { return foreground_app_name() == c.name; })) << foreground_app_name();
        ASSERT_TRUE(inject_text("ls", false, false));
        // The modifier goes down first; the key that pastes comes with it held.
        std::optional<std::string> key;
        do {
            key = window.expect("key", 20s);
        } while (key && (*key == "Shift_L" || *key == "Control_L"));
        EXPECT_EQ(key, c.paste) << c.name;
    }
    fs::remove_all(dir);
}

class ForegroundTest : public XDisplayTest {};

TEST_F(ForegroundTest, ActiveWindowThatIsGoneGivesTheEmptyName) {
    if (!have_window_manager()) GTEST_SKIP() << "no window manager on the test display (_NET_ACTIVE_WINDOW)";
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const Window root = DefaultRootWindow(d);
    const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    Window gone = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
    XDestroyWindow(d, gone);
    // Names a window that no longer exists, as the property briefly can.
    XChangeProperty(d, root, active, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&gone), 1);
    XSync(d, False);
    EXPECT_EQ(platform::X11ForegroundApp().name(), "");
    // And one that exists but carries no PID.
    Window plain = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
    XChangeProperty(d, root, active, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&plain), 1);
    XSync(d, False);
    EXPECT_EQ(platform::X11ForegroundApp().name(), "");
    XDeleteProperty(d, root, active);
    XDestroyWindow(d, plain);
    XCloseDisplay(d);
}

class X11ClipboardTest : public XDisplayTest {};

TEST_F(X11ClipboardTest, ServesShortAndLongTextsToOtherPrograms) {
    platform::X11Clipboard owner;
    platform::X11Clipboard reader;
    std::string long_text;
    while (long_text.size() < 3 * platform::kClipboardIncrThreshold) long_text += "長い文章のテスト 0123456789\n";
    for (const std::string& text : {std::string("短い"), long_text, std::string()}) {
        ASSERT_TRUE(owner.set_text(text));
        auto own = owner.read_text();
        ASSERT_TRUE(own) << own.error();
        EXPECT_EQ(*own, text);
        auto got = reader.read_text();
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->size(), text.size());
        EXPECT_TRUE(*got == text);
    }
}

// Asks the owner of `selection` for one target as an Xlib client would; the
// property's type name and bytes, or nothing when the owner refused.
std::optional<std::pair<std::string, std::string>> convert_selection(const char* selection, const char* target) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return std::nullopt;
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom prop = XInternAtom(d, "KORU_TEST_PROP", False);
    XConvertSelection(d, XInternAtom(d, selection, False), XInternAtom(d, target, False), prop, w, CurrentTime);
    XFlush(d);
    std::optional<std::pair<std::string, std::string>> result;
    XEvent ev{};
    const bool answered = wait_until(
        [&] { return XCheckTypedWindowEvent(d, w, SelectionNotify, &ev) == True; }, 5s);
    if (answered && ev.xselection.property != None) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(d, w, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items, &after, &data);
        std::string bytes;
        if (format == 8) bytes.assign(reinterpret_cast<char*>(data), items);
        if (format == 32) {
            for (unsigned long i = 0; i < items; ++i) {
                char* name = XGetAtomName(d, reinterpret_cast<Atom*>(data)[i]);
                bytes += std::string(name) + " ";
                XFree(name);
            }
        }
        if (data) XFree(data);
        char* type_name = XGetAtomName(d, type);
        result.emplace(type_name, bytes);
        XFree(type_name);
    }
    XCloseDisplay(d);
    return result;
}

std::optional<std::pair<std::string, std::string>> convert_clipboard(const char* target) {
    return convert_selection("CLIPBOARD", target);
}

// The text that the owner of `selection` hands over; nothing when it refuses.
std::optional<std::string> selection_text(const char* selection) {
    auto got = convert_selection(selection, "UTF8_STRING");
    if (!got) return std::nullopt;
    return got->second;
}

TEST_F(X11ClipboardTest, AnswersEachTextTargetAndRefusesOthers) {
    platform::X11Clipboard owner;
    ASSERT_TRUE(owner.set_text("café 日本"));
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(convert_clipboard("TARGETS"), (P{"ATOM", "TARGETS UTF8_STRING text/plain;charset=utf-8 TEXT STRING "}));
    EXPECT_EQ(convert_clipboard("UTF8_STRING"), (P{"UTF8_STRING", "café 日本"}));
    EXPECT_EQ(convert_clipboard("text/plain;charset=utf-8"), (P{"text/plain;charset=utf-8", "café 日本"}));
    EXPECT_EQ(convert_clipboard("TEXT"), (P{"UTF8_STRING", "café 日本"}));
    EXPECT_EQ(convert_clipboard("STRING"), (P{"STRING", "caf\xe9 ??"}));
    EXPECT_EQ(convert_clipboard("image/png"), std::nullopt);
}

TEST_F(X11ClipboardTest, RestoresEachSelectionOnItsOwn) {
    platform::X11Clipboard clipboard;
    ASSERT_TRUE(clipboard.set_text("inserted"));
    EXPECT_EQ(selection_text("CLIPBOARD"), "inserted");
    EXPECT_EQ(selection_text("PRIMARY"), "inserted");
    EXPECT_EQ(clipboard.read_primary_text(), "inserted");

    ASSERT_TRUE(clipboard.restore_text("a"));
    EXPECT_EQ(selection_text("CLIPBOARD"), "a");
    EXPECT_EQ(selection_text("PRIMARY"), "inserted");

    ASSERT_TRUE(clipboard.restore_primary_text("b"));
    EXPECT_EQ(selection_text("CLIPBOARD"), "a");
    EXPECT_EQ(selection_text("PRIMARY"), "b");
    EXPECT_EQ(clipboard.read_primary_text(), "b");

    // With nothing to give back, PRIMARY is let go of; CLIPBOARD stays.
    ASSERT_TRUE(clipboard.restore_primary_text(std::nullopt));
    EXPECT_EQ(selection_owner("PRIMARY"), static_cast<Window>(None));
    EXPECT_EQ(clipboard.read_primary_text(), std::nullopt);
    EXPECT_EQ(selection_text("CLIPBOARD"), "a");
}

TEST_F(X11ClipboardTest, PrimarySelectionOfAnotherProgramIsReadAndNeverLetGoOf) {
    platform::X11Clipboard ours;
    platform::X11Clipboard other;
    empty_selection("PRIMARY");
    EXPECT_EQ(ours.read_primary_text(), std::nullopt);
    ASSERT_TRUE(ours.set_text("ours"));
    ASSERT_TRUE(other.set_text("選んだ文"));  // the user selects something meanwhile
    EXPECT_EQ(ours.read_primary_text(), "選んだ文");
    const Window owner = selection_owner("PRIMARY");
    ASSERT_NE(owner, static_cast<Window>(None));
    ASSERT_TRUE(ours.restore_primary_text(std::nullopt));
    EXPECT_EQ(selection_owner("PRIMARY"), owner);
    EXPECT_EQ(selection_text("PRIMARY"), "選んだ文");
}

// Another program's selection read within limits: a few MiB are read whole, in one
// property or in pieces; one byte past the size bound, an INCR that declares more or
// sends more, counts as too large, and pieces that never end in time as too slow,
// given up at the time bound. Each read is on its own: the next one, of the same
// owner, finds the same.
TEST_F(X11ClipboardTest, ReadsAnotherProgramsSelectionWithinItsLimits) {
#ifndef KORU_SELECTION_OWNER_EXE
    GTEST_SKIP() << "the selection owner was not built";
#else
    using Outcome = ClipboardRead::Outcome;
    constexpr std::size_t MiB = 1024 * 1024;
    const ClipboardReadLimits defaults;
    const ClipboardReadLimits one_mib{MiB, 5s};
    struct Case {
        const char* mode;
        std::size_t bytes;
        ClipboardReadLimits limits;
        Outcome outcome;
    };
    const Case cases[] = {
        {"incr", 4 * MiB, defaults, Outcome::Text},
        {"whole", 4 * MiB, defaults, Outcome::Text},
        {"incr", MiB, one_mib, Outcome::Text},
        {"whole", MiB, one_mib, Outcome::Text},
        {"incr", MiB + 1, one_mib, Outcome::TooLarge},
        {"whole", MiB + 1, one_mib, Outcome::TooLarge},
        {"endless", 64 * 1024, one_mib, Outcome::TooLarge},
        {"drip", 64 * 1024, ClipboardReadLimits{MiB, 300ms}, Outcome::TooSlow},
    };
    platform::X11Clipboard reader;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.bytes));
        Child owner({KORU_SELECTION_OWNER_EXE, "PRIMARY", c.mode, std::to_string(c.bytes)});
        ASSERT_TRUE(owner.expect("owned"));
        for (int round = 0; round < 2; ++round) {
            const auto start = std::chrono::steady_clock::now();
            ClipboardRead got = reader.read_primary_text_within(c.limits);
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_EQ(static_cast<int>(got.outcome), static_cast<int>(c.outcome)) << got.error;
            if (c.outcome == Outcome::Text) {
                EXPECT_EQ(got.text.size(), c.bytes);
                EXPECT_EQ(got.text.substr(0, 20), "0123456789abcdef0123");
            } else {
                EXPECT_EQ(got.text, "");
            }
            if (c.outcome == Outcome::TooSlow) {
                EXPECT_GE(took, c.limits.time);
                EXPECT_LT(took, c.limits.time + 2s);
            }
        }
    }
#endif
}

TEST_F(X11ClipboardTest, AnotherOwnerTakesOver) {
    platform::X11Clipboard first;
    platform::X11Clipboard second;
    ASSERT_TRUE(first.set_text("first"));
    ASSERT_TRUE(second.set_text("second"));
    auto got = first.read_text();  // no longer ours: asked from the new owner
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "second");
}

class KeySimulatorTest : public XDisplayTest {};

TEST_F(KeySimulatorTest, CharacterWithoutAKeyFails) {
    platform::XTestKeySimulator keys;
    EXPECT_NE(keys.keycode_for_character(U'v'), 0u);
    Status st = keys.character(U'\U0001F600', KeyAction::Click);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(),
              "error when mapping keycode to keysym: (Could not translate the character to the corresponding "
              "virtual-key code and shift state for the current keyboard)");
}

// Raw key events as the key listener receives them (XInput2, master devices).
class RawKeyWatch {
public:
    RawKeyWatch() {
        display_ = XOpenDisplay(nullptr);
        int event = 0, error = 0;
        if (!display_ || !XQueryExtension(display_, "XInputExtension", &opcode_, &event, &error)) return;
        unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(mask_bits, XI_RawKeyPress);
        XISetMask(mask_bits, XI_RawKeyRelease);
        XIEventMask mask{XIAllMasterDevices, sizeof mask_bits, mask_bits};
        XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
        XSync(display_, False);
        ready_ = true;
    }
    ~RawKeyWatch() {
        if (display_) XCloseDisplay(display_);
    }
    bool ready() const { return ready_; }
    Display* display() const { return display_; }

    struct Seen {
        unsigned keycode;
        bool press;
        bool ours;
    };
    // The raw key events that arrive until there are `expected` of them (or `limit`
    // has passed), each checked once as the listener checks it.
    std::vector<Seen> collect(std::size_t expected, std::chrono::milliseconds limit = 20s) {
        std::vector<Seen> seen;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (seen.size() < expected && std::chrono::steady_clock::now() < deadline) {
            while (XPending(display_)) {
                XEvent ev;
                XNextEvent(display_, &ev);
                if (ev.xcookie.type == GenericEvent && ev.xcookie.extension == opcode_ &&
                    XGetEventData(display_, &ev.xcookie)) {
                    auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
                    const bool press = ev.xcookie.evtype == XI_RawKeyPress;
                    const auto kc = static_cast<unsigned>(raw->detail);
                    seen.push_back({kc, press, platform::take_own_synthetic_key(kc, press)});
                    XFreeEventData(display_, &ev.xcookie);
                }
            }
            std::this_thread::sleep_for(5ms);
        }
        return seen;
    }

private:
    Display* display_ = nullptr;
    int opcode_ = 0;
    bool ready_ = false;
};

TEST_F(KeySimulatorTest, ListenerTellsOurKeysFromOthers) {
    RawKeyWatch watch;
    if (!watch.ready()) GTEST_SKIP() << "no XInput2 on the test display";
    unsigned shift = 0;
    {
        platform::XTestKeySimulator keys;
        shift = keys.keycode_of(NamedKey::Shift);
        ASSERT_TRUE(keys.key(NamedKey::Shift, KeyAction::Press));
        // Discarding it releases the Shift it still holds.
    }
    // Someone else's synthetic key (as a test or another tool sends it).
    const unsigned f12 = 96;
    XTestFakeKeyEvent(watch.display(), f12, True, CurrentTime);
    XTestFakeKeyEvent(watch.display(), f12, False, CurrentTime);
    XSync(watch.display(), False);

    const auto seen = watch.collect(4);
    std::vector<std::tuple<unsigned, bool, bool>> got;
    for (const auto& s : seen) got.emplace_back(s.keycode, s.press, s.ours);
    const std::vector<std::tuple<unsigned, bool, bool>> expected = {
        {shift, true, true}, {shift, false, true}, {f12, true, false}, {f12, false, false}};
    EXPECT_EQ(got, expected);
}

TEST_F(KeySimulatorTest, ReleasesOfKeysNotHeldStillArriveAndAreOurs) {
    // The paste releases Alt, Control, Shift and Super whether or not they are down;
    // each of those releases must be recognised, or its note would wait for a real key.
    RawKeyWatch watch;
    if (!watch.ready()) GTEST_SKIP() << "no XInput2 on the test display";
    std::vector<unsigned> codes;
    {
        platform::XTestKeySimulator keys;
        for (NamedKey k : {NamedKey::Alt, NamedKey::Control, NamedKey::Shift, NamedKey::LeftMeta}) {
            codes.push_back(keys.keycode_of(k));
            (void)keys.key(k, KeyAction::Release);
        }
    }
    const auto seen = watch.collect(codes.size());
    EXPECT_EQ(seen.size(), codes.size());
    for (const auto& s : seen) EXPECT_TRUE(s.ours) << s.keycode;
    // Whatever did not arrive is still noted; it must not outlive its lifetime.
    for (unsigned kc : codes) {
        EXPECT_FALSE(platform::take_own_synthetic_key_at(
            kc, false, std::chrono::steady_clock::now() + platform::kSyntheticKeyLifetime + 1ms));
    }
}

// Without any X display: the failure texts, and an empty foreground name.
class NoDisplayTest : public ::testing::Test {
protected:
    koru::testing::ScopedEnvVar display_{"DISPLAY", ":4093"};  // nothing listens there
};

TEST_F(NoDisplayTest, EveryServiceSaysWhy) {
    platform::X11Clipboard clipboard;
    Status set = clipboard.set_text("x");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), "Unknown error while interacting with the clipboard: cannot open the X display");
    EXPECT_FALSE(clipboard.read_text());

    platform::XTestKeySimulator keys;
    Status key = keys.key(NamedKey::Control, KeyAction::Press);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), "simulating input failed: (cannot open the X display)");

    EXPECT_EQ(platform::X11ForegroundApp().name(), "");
}

TEST_F(NoDisplayTest, InjectionFailsWithTheClipboardText) {
    // A clipboard of its own: the process-wide one may already be connected.
    platform::X11Clipboard clipboard;
    InjectServices services = system_inject_services();
    services.clipboard = &clipboard;
    Status st = inject_text_with(services, "x", true, true);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "clipboard set: Unknown error while interacting with the clipboard: cannot open the X display");
}

}  // namespace
}  // namespace koru
