// The tray icon of the program as a user starts it: where it shows (a StatusNotifier
// host on the session bus, else an XEmbed system tray on the X display, else nowhere,
// and then closing the main window quits, and a main window hidden before that was
// known is shown again), what a host reads of it and its menu, what
// a left and a right click do in each kind of tray, trays that come and go while the
// program runs, calls that any peer on the bus can make, and a bus that goes away. The
// hosts and the tray are the tests' own: a watcher and host calls on the test's private
// bus, and a small tray manager on the test X display.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

// The program's own headers come before Xlib's, whose macro "Status" shell_env.h undoes.
#include "config/settings.h"
#include "config/settings_file.h"
#include "secret/protections.h"
#include "shell/fake_bus_services.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "shell/fake_system_tray.h"
#include "support/session_keyring.h"
// After Xlib's users: it undoes Xlib's macros.
#include "shell/program_fixture.h"
#include "shell/tray_host_client.h"

namespace koru::testing {
namespace {

using namespace std::chrono_literals;

const std::string kShownByHost = "[tray] トレイアイコンを StatusNotifier のホストに表示します";
const std::string kShownInSystemTray = "[tray] トレイアイコンを XEmbed のシステムトレイに表示します";
const std::string kNoTray = "[tray] トレイが見つかりません。メインウィンドウを閉じると終了します";
const std::string kClosedWithoutTray = "[tray] トレイが見つからないため、メインウィンドウを閉じたので終了します";
const std::string kShownWithoutTray = "[tray] トレイが見つからないため、メインウィンドウを表示します";
const std::string kHiddenAtLogin = "[startup] 自動起動のためウィンドウは非表示（トレイに常駐）";
const std::string kTooltip = "KORU — 右Alt長押しで音声入力";
const std::string kProgramName = "com.koru.app";
const std::string kItemPath = "/StatusNotifierItem";

void click(Display* dpy, std::pair<int, int> at, unsigned int button) {
    XTestFakeMotionEvent(dpy, -1, at.first, at.second, 0);
    XTestFakeButtonEvent(dpy, button, True, 0);
    XTestFakeButtonEvent(dpy, button, False, 0);
    XFlush(dpy);
}

void press_key(Display* dpy, KeySym key) {
    const KeyCode code = XKeysymToKeycode(dpy, key);
    XTestFakeKeyEvent(dpy, code, True, 0);
    XTestFakeKeyEvent(dpy, code, False, 0);
    XFlush(dpy);
}

class TrayTest : public ProgramTest {
protected:
    // The tray menu, as a host finds it from the item.
    std::string menu_path(TrayHostClient& host) {
        return host.text_property(kProgramName, kItemPath, TrayHostClient::kItemInterface, "Menu").value_or("");
    }

    bool call_item(TrayHostClient& host, const char* method, GVariant* parameters) {
        std::string error;
        const bool ok = host.call_ok(kProgramName, kItemPath, TrayHostClient::kItemInterface, method, parameters, &error);
        EXPECT_TRUE(ok) << method << ": " << error;
        return ok;
    }

    // A point on the screen inside the docked icon, whatever size it has settled on
    // (the icon sizes itself once docked).
    std::pair<int, int> inside(Window icon) {
        const auto [x, y] = x_.position(icon);
        return {x + 4, y + 4};
    }

    // Clicks (`clicks` times in a row) until `shown` holds. A closing menu may still
    // hold the pointer for a moment on a busy machine and take the click: the user
    // then clicks again.
    bool click_until(std::pair<int, int> at, unsigned int button, const std::function<bool()>& shown, int clicks = 1) {
        return wait_until([&] {
            for (int i = 0; i < clicks; ++i) click(x_.display(), at, button);
            return wait_until(shown, 5s);
        }, 30s);
    }

    // Closes the open menu with Escape and waits until it is gone.
    bool close_menu(Program& p) {
        press_key(x_.display(), XK_Escape);
        return wait_until([&] { return x_.open_menu(p.pid()) == 0; }, 10s);
    }
};

// ---- where the icon shows ----

// The "refusing" watchers have a host but answer the item's registration with an error
// (one of them with the error GLib reads as its own "cancelled"); the next one answers
// the question whether a host is there with that error; the silent one has a host and
// never answers the registration (the program gives up after a while).
enum class Watcher { none, without_host, with_host, refusing, refusing_as_cancelled, host_query_as_cancelled, silent };

TrayWatcherRefusals refusals_of(Watcher watcher) {
    switch (watcher) {
        case Watcher::refusing:
            return {"org.freedesktop.DBus.Error.Failed", nullptr};
        case Watcher::refusing_as_cancelled:
            return {FakeTrayWatcher::kCancelledError, nullptr};
        case Watcher::host_query_as_cancelled:
            return {nullptr, FakeTrayWatcher::kCancelledError};
        case Watcher::silent:
            return {nullptr, nullptr, /*registration_unanswered=*/true};
        default:
            return {};
    }
}

struct TrayCase {
    const char* tag;
    Watcher watcher;
    bool system_tray;
    const std::string* said;  // the program's line on the tray it uses
    bool docks;               // the XEmbed tray holds the icon
};

const TrayCase kTrayCases[] = {
    {"HostOnly", Watcher::with_host, false, &kShownByHost, false},
    {"HostBesideASystemTray", Watcher::with_host, true, &kShownByHost, false},
    {"SystemTrayAndNoWatcher", Watcher::none, true, &kShownInSystemTray, true},
    {"SystemTrayAndAWatcherWithoutHost", Watcher::without_host, true, &kShownInSystemTray, true},
    {"AWatcherWithoutHostOnly", Watcher::without_host, false, &kNoTray, false},
    {"Nothing", Watcher::none, false, &kNoTray, false},
    // A refused item is shown by no host: as if there were none. Whatever the error,
    // the answer is taken: none leaves the program undecided (closing only hiding).
    {"AHostThatRefusesTheItem", Watcher::refusing, false, &kNoTray, false},
    {"AHostThatRefusesTheItemBesideASystemTray", Watcher::refusing, true, &kShownInSystemTray, true},
    {"AHostThatRefusesTheItemAsIfCancelled", Watcher::refusing_as_cancelled, false, &kNoTray, false},
    {"AWatcherThatAnswersTheHostQueryAsIfCancelled", Watcher::host_query_as_cancelled, false, &kNoTray, false},
};

class TrayChoiceTest : public TrayTest, public ::testing::WithParamInterface<TrayCase> {};

TEST_P(TrayChoiceTest, TheIconShowsWhereTheSessionCanShowItAndClosingQuitsOnlyWithoutATray) {
    const TrayCase& c = GetParam();
    std::optional<FakeTrayWatcher> watcher;
    if (c.watcher != Watcher::none) {
        watcher.emplace(bus_->address(), c.watcher != Watcher::without_host, refusals_of(c.watcher));
        ASSERT_TRUE(watcher->ok());
    }
    std::optional<FakeSystemTray> tray;
    if (c.system_tray) {
        tray.emplace();
        ASSERT_TRUE(tray->ok()) << "the test's tray could not take the selection";
    }
    Program p;
    if (tray) tray->only_from(p.pid());
    const Window main = wait_window(p, "KORU");
    ASSERT_NE(main, 0u) << p.err();
    ASSERT_TRUE(wait_said(p, *c.said)) << p.out();
    // The item registers with any watcher there is, host or not.
    if (watcher) {
        EXPECT_TRUE(wait_until([&] { return !watcher->items().empty() || watcher->refused() > 0; }, 10s));
    }
    if (c.watcher == Watcher::refusing || c.watcher == Watcher::refusing_as_cancelled) {
        const std::string err = p.err();
        const std::size_t line = err.find("[tray] StatusNotifierWatcher への登録に失敗しました: ");
        EXPECT_NE(line, std::string::npos) << err;
        EXPECT_NE(err.find("not now", line), std::string::npos) << err;
    }
    if (c.docks) {
        EXPECT_TRUE(wait_until([&] { return x_.viewable(tray->docked()); }, 10s));
    }

    x_.request_close(main);
    if (*c.said == kNoTray) {
        EXPECT_EQ(p.wait_exit(), std::optional<int>(0)) << p.err();
        EXPECT_EQ(times_said(p, kClosedWithoutTray), 1) << p.out();
        return;
    }
    EXPECT_TRUE(closed_to_hidden(p, main)) << "with a tray, closing only hides";
    // A StatusNotifier host shows the icon: it never goes to the system tray as well.
    if (tray && !c.docks) {
        const std::vector<long> requesters = tray->requesters();
        std::string asked;
        for (long pid : requesters) asked += " " + std::to_string(pid);
        EXPECT_EQ(std::count(requesters.begin(), requesters.end(), static_cast<long>(p.pid())), 0)
            << "processes that asked to dock:" << asked;
    }
    EXPECT_EQ(times_said(p, kShownByHost) + times_said(p, kShownInSystemTray) + times_said(p, kNoTray), 1) << p.out();
    quit_through_tray(p);
}

INSTANTIATE_TEST_SUITE_P(Sessions, TrayChoiceTest, ::testing::ValuesIn(kTrayCases),
                         [](const ::testing::TestParamInfo<TrayCase>& info) { return std::string(info.param.tag); });

// ---- a main window hidden before the tray is decided ----

struct HiddenMainCase {
    const char* tag;
    Watcher watcher;
    // Started at login (hidden by the start); else closed as soon as it shows, while the
    // tray is still undecided.
    bool at_login;
    bool no_tray;  // the tray is then decided to be nowhere, and the window comes back
};

const HiddenMainCase kHiddenMainCases[] = {
    {"ClosedAtOnceBesideAWatcherThatNeverAnswers", Watcher::silent, false, true},
    {"StartedAtLoginWithNoTray", Watcher::none, true, true},
    {"StartedAtLoginWithAHost", Watcher::with_host, true, false},
};

class HiddenMainWindowTest : public TrayTest, public ::testing::WithParamInterface<HiddenMainCase> {};

TEST_P(HiddenMainWindowTest, ComesBackOnceNoTrayIsFoundAndThenClosingQuits) {
    const HiddenMainCase& c = GetParam();
    std::optional<FakeTrayWatcher> watcher;
    if (c.watcher != Watcher::none) {
        watcher.emplace(bus_->address(), /*host=*/true, refusals_of(c.watcher));
        ASSERT_TRUE(watcher->ok());
    }
    Program p(c.at_login ? std::vector<std::string>{"--autostart"} : std::vector<std::string>{});
    Window main = 0;
    if (c.at_login) {
        main = wait_created(p, "KORU");
        ASSERT_NE(main, 0u) << p.err();
        ASSERT_TRUE(wait_said(p, kHiddenAtLogin)) << p.out();
    } else {
        main = wait_window(p, "KORU");
        ASSERT_NE(main, 0u) << p.err();
        // The watcher has a host but has not taken the item: undecided, so the close hides.
        x_.request_close(main);
        ASSERT_TRUE(closed_to_hidden(p, main)) << p.out();
    }
    ASSERT_TRUE(wait_said(p, c.no_tray ? kNoTray : kShownByHost, 1, 30s)) << p.out() << p.err();

    if (!c.no_tray) {
        EXPECT_TRUE(wait_until([&] { return !x_.viewable(main); }, 10s));
        // The main loop has answered a call since it decided: the window was left hidden.
        TrayHostClient host(bus_->address());
        EXPECT_TRUE(host.layout(kProgramName, menu_path(host))) << p.err();
        EXPECT_FALSE(x_.viewable(main));
        EXPECT_EQ(times_said(p, kShownWithoutTray), 0) << p.out();
        quit_through_tray(p);
        return;
    }
    EXPECT_TRUE(wait_until([&] { return x_.viewable(main); }, 10s)) << "the main window stayed hidden\n" << p.out();
    EXPECT_EQ(times_said(p, kShownWithoutTray), 1) << p.out();
    x_.request_close(main);
    EXPECT_EQ(p.wait_exit(), std::optional<int>(0)) << p.err();
    EXPECT_EQ(times_said(p, kClosedWithoutTray), 1) << p.out();
}

INSTANTIATE_TEST_SUITE_P(Sessions, HiddenMainWindowTest, ::testing::ValuesIn(kHiddenMainCases),
                         [](const ::testing::TestParamInfo<HiddenMainCase>& info) {
                             return std::string(info.param.tag);
                         });

// ---- the StatusNotifierItem and its menu, as a host sees them ----

TEST_F(TrayTest, AHostFindsAnItemThatIsNoMenuWithTheLogoTheTooltipAndAMenu) {
    FakeTrayWatcher watcher(bus_->address(), /*host=*/true);
    ASSERT_TRUE(watcher.ok());
    ProgramWithRuntime p;
    ASSERT_NE(wait_window(*p, "KORU"), 0u) << p->err();
    ASSERT_TRUE(wait_until([&] { return !watcher.items().empty(); }, 20s)) << p->err();
    TrayHostClient host(bus_->address());
    ASSERT_TRUE(host.ok());

    // Registered under a name of its own, owned by the program's connection.
    const FakeTrayWatcher::Item item = watcher.items().front();
    EXPECT_EQ(item.service, "org.kde.StatusNotifierItem-" + std::to_string(p->pid()) + "-1");
    EXPECT_EQ(host.name_owner(item.service), std::optional<std::string>(item.sender));
    EXPECT_EQ(host.name_owner(kProgramName), std::optional<std::string>(item.sender));

    const auto text = [&](const char* name) {
        return host.text_property(item.service, kItemPath, TrayHostClient::kItemInterface, name);
    };
    struct Expected {
        const char* property;
        std::string value;
    };
    const Expected texts[] = {
        {"Id", "main-tray"},
        {"Category", "ApplicationStatus"},
        {"Status", "Active"},
        {"Title", kTooltip},
        {"IconName", "koru-tray"},
        {"IconThemePath", p.tray_folder().string()},
        {"Menu", "/MenuBar"},
    };
    for (const Expected& e : texts) EXPECT_EQ(text(e.property), std::optional<std::string>(e.value)) << e.property;

    GVariant* is_menu = host.property(item.service, kItemPath, TrayHostClient::kItemInterface, "ItemIsMenu");
    ASSERT_NE(is_menu, nullptr);
    EXPECT_FALSE(g_variant_get_boolean(is_menu)) << "the host must call Activate on a left click, not open the menu";
    g_variant_unref(is_menu);

    GVariant* tooltip = host.property(item.service, kItemPath, TrayHostClient::kItemInterface, "ToolTip");
    ASSERT_NE(tooltip, nullptr);
    ASSERT_TRUE(g_variant_is_of_type(tooltip, G_VARIANT_TYPE("(sa(iiay)ss)")));
    const gchar* tooltip_title = nullptr;
    g_variant_get_child(tooltip, 2, "&s", &tooltip_title);
    EXPECT_EQ(std::string(tooltip_title), kTooltip);
    g_variant_unref(tooltip);

    // The pixels are the logo's, the same as the icon in the named folder.
    ASSERT_TRUE(std::filesystem::exists(p.tray_folder() / "koru-tray.png"));
    GdkPixbuf* logo = gdk_pixbuf_new_from_file((p.tray_folder() / "koru-tray.png").c_str(), nullptr);
    ASSERT_NE(logo, nullptr);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(logo));
    const int width = gdk_pixbuf_get_width(logo), height = gdk_pixbuf_get_height(logo);
    GVariant* pixmaps = host.property(item.service, kItemPath, TrayHostClient::kItemInterface, "IconPixmap");
    ASSERT_NE(pixmaps, nullptr);
    ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
    gint32 pw = 0, ph = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, 0, "(ii@ay)", &pw, &ph, &bytes);
    EXPECT_EQ(std::make_pair(pw, ph), std::make_pair(width, height));
    gsize size = 0;
    const auto* argb = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &size, 1));
    ASSERT_EQ(size, static_cast<gsize>(width) * height * 4);
    int mismatches = 0, opaque = 0;
    for (int y = 0; y < height; ++y) {
        const guint8* row = gdk_pixbuf_read_pixels(logo) + static_cast<std::size_t>(y) * gdk_pixbuf_get_rowstride(logo);
        for (int x = 0; x < width; ++x) {
            const guint8* rgba = row + x * 4;
            const guint8* network = argb + (static_cast<std::size_t>(y) * width + x) * 4;
            // Alpha first, then red, green and blue.
            if (network[0] != rgba[3] || network[1] != rgba[0] || network[2] != rgba[1] || network[3] != rgba[2])
                ++mismatches;
            if (network[0] == 255) ++opaque;
        }
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(opaque, 0) << "the icon is blank";
    g_variant_unref(bytes);
    g_variant_unref(pixmaps);
    g_object_unref(logo);

    // The menu: the two items in their order, plain and enabled, under a root that
    // has them as its submenu.
    const std::string menu = text("Menu").value_or("");
    const std::optional<TrayMenuLayout> layout = host.layout(item.service, menu);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->root.id, 0);
    EXPECT_EQ(layout->root.text("children-display"), std::optional<std::string>("submenu"));
    EXPECT_EQ(layout->labels(), (std::vector<std::string>{"ウィンドウを表示", "終了"}));
    for (const TrayMenuEntry& entry : layout->children) {
        EXPECT_NE(entry.flag("enabled"), std::optional<bool>(false));
        EXPECT_NE(entry.flag("visible"), std::optional<bool>(false));
        EXPECT_NE(entry.text("type"), std::optional<std::string>("separator"));
    }
    // A host that asks for less gets less.
    const std::optional<TrayMenuLayout> shallow = host.layout(item.service, menu, 0, 0);
    ASSERT_TRUE(shallow);
    EXPECT_TRUE(shallow->children.empty());
    const std::optional<TrayMenuLayout> labels_only = host.layout(item.service, menu, 0, -1, {"label"});
    ASSERT_TRUE(labels_only);
    ASSERT_EQ(labels_only->children.size(), 2u);
    EXPECT_EQ(labels_only->children[1].property_count(), 1u);
    EXPECT_EQ(labels_only->children[1].text("label"), std::optional<std::string>("終了"));
    const gint32 quit = layout->id_of("終了").value_or(-1);
    GVariant* label = host.call(item.service, menu, TrayHostClient::kMenuInterface, "GetProperty",
                                g_variant_new("(is)", quit, "label"));
    ASSERT_NE(label, nullptr);
    GVariant* label_value = nullptr;
    g_variant_get(label, "(v)", &label_value);
    EXPECT_STREQ(g_variant_get_string(label_value, nullptr), "終了");
    g_variant_unref(label_value);
    g_variant_unref(label);
    // The menu needs no refresh before it opens; an item that does not exist is an error.
    GVariant* about = host.call(item.service, menu, TrayHostClient::kMenuInterface, "AboutToShow",
                                g_variant_new("(i)", 0));
    ASSERT_NE(about, nullptr);
    gboolean refresh = TRUE;
    g_variant_get(about, "(b)", &refresh);
    EXPECT_FALSE(refresh);
    g_variant_unref(about);
    std::string error;
    EXPECT_FALSE(host.menu_event(item.service, menu, 999, "clicked", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(host.layout(item.service, menu, 999));
    quit_through_tray(*p);
}

// The tests of an icon that a StatusNotifier host shows: the host's watcher is on the
// test's bus before the program starts, and each test begins once the main window is
// up and the program has said that the host shows the icon.
class HostTrayTest : public TrayTest {
protected:
    void SetUp() override {
        TrayTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        watcher_.emplace(bus_->address(), /*host=*/true);
        ASSERT_TRUE(watcher_->ok());
        program_.emplace();
        main_ = wait_window(*program_, "KORU");
        ASSERT_NE(main_, 0u) << program_->err();
        ASSERT_TRUE(wait_said(*program_, kShownByHost)) << program_->out();
    }

    FakeTrayWatcher& watcher() { return *watcher_; }
    Program& program() { return *program_; }

    // Declared in this order so that the program ends before its host goes.
    std::optional<FakeTrayWatcher> watcher_;
    std::optional<Program> program_;
    Window main_ = 0;
};

TEST_F(HostTrayTest, AHostsLeftClickShowsTheMainWindowAndItsRightClickOnlyOpensTheMenu) {
    TrayHostClient host(bus_->address());
    ASSERT_TRUE(host.ok());
    x_.request_close(main_);
    ASSERT_TRUE(closed_to_hidden(program(), main_));

    // A middle click and the wheel do nothing; a host that draws no menu of its own
    // asks the item for its menu. The menu opens, and the window is not touched (the
    // calls are handled in their order, so the earlier two have had their effect).
    call_item(host, "SecondaryActivate", g_variant_new("(ii)", 100, 100));
    call_item(host, "Scroll", g_variant_new("(is)", 1, "vertical"));
    call_item(host, "ContextMenu", g_variant_new("(ii)", 100, 100));
    EXPECT_TRUE(wait_until([&] { return x_.open_menu(program().pid()) != 0; }, 10s)) << "no menu opened";
    EXPECT_FALSE(x_.viewable(main_));
    EXPECT_TRUE(close_menu(program()));

    // The left click: the window comes back, in front with the focus, and no menu opens.
    call_item(host, "Activate", g_variant_new("(ii)", 100, 100));
    EXPECT_TRUE(wait_until([&] { return x_.viewable(main_) && x_.active_window() == main_; }, 10s));
    EXPECT_EQ(x_.open_menu(program().pid()), 0u);
    // Again once it is minimised: it is restored.
    XIconifyWindow(x_.display(), main_, DefaultScreen(x_.display()));
    XFlush(x_.display());
    EXPECT_TRUE(wait_until([&] { return !x_.viewable(main_); }, 10s));
    call_item(host, "Activate", g_variant_new("(ii)", 0, 0));
    EXPECT_TRUE(wait_until([&] { return x_.viewable(main_) && x_.active_window() == main_; }, 10s));
    quit_through_tray(program());
}

TEST_F(HostTrayTest, TheHostsMenuShowsTheWindowAndQuits) {
    ASSERT_TRUE(wait_until([&] { return !watcher().items().empty(); }, 20s));
    const std::string service = watcher().items().front().service;
    TrayHostClient host(bus_->address());
    ASSERT_TRUE(host.ok());
    const std::string menu = menu_path(host);
    const std::optional<TrayMenuLayout> layout = host.layout(service, menu);
    ASSERT_TRUE(layout);
    const gint32 show = layout->id_of("ウィンドウを表示").value_or(-1);
    const gint32 quit = layout->id_of("終了").value_or(-1);
    x_.request_close(main_);
    ASSERT_TRUE(closed_to_hidden(program(), main_));

    // Hovering over an item does nothing; clicking "ウィンドウを表示" brings the window
    // back, also as part of a group of events.
    EXPECT_TRUE(host.menu_event(service, menu, show, "hovered"));
    EXPECT_TRUE(host.menu_event(service, menu, show, "clicked"));
    EXPECT_TRUE(wait_until([&] { return x_.viewable(main_); }, 10s));
    x_.request_close(main_);
    ASSERT_TRUE(closed_to_hidden(program(), main_));
    GVariantBuilder events;
    g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
    g_variant_builder_add(&events, "(isvu)", 999, "clicked", g_variant_new_int32(0), 0u);
    g_variant_builder_add(&events, "(isvu)", show, "clicked", g_variant_new_int32(0), 0u);
    GVariant* errors = host.call(service, menu, TrayHostClient::kMenuInterface, "EventGroup",
                                 g_variant_new("(a(isvu))", &events));
    ASSERT_NE(errors, nullptr);
    gchar* printed = g_variant_print(errors, FALSE);
    EXPECT_STREQ(printed, "([999],)");
    g_free(printed);
    g_variant_unref(errors);
    EXPECT_TRUE(wait_until([&] { return x_.viewable(main_); }, 10s));

    // "終了" ends the program with exit code 0.
    host.menu_event(service, menu, quit, "clicked");
    EXPECT_EQ(program().wait_exit(), std::optional<int>(0)) << program().err();
}

// ---- calls from any peer on the bus ----

// The ids that a GetGroupProperties answer gives properties for, in their order.
std::vector<gint32> ids_answered(GVariant* reply) {
    std::vector<gint32> ids;
    GVariant* entries = g_variant_get_child_value(reply, 0);
    for (gsize i = 0; i < g_variant_n_children(entries); ++i) {
        gint32 id = 0;
        g_variant_get_child(entries, i, "(ia{sv})", &id, nullptr);
        ids.push_back(id);
    }
    g_variant_unref(entries);
    return ids;
}

// The ids of an answer's `ai` at `index`.
std::vector<gint32> ids_at(GVariant* reply, gsize index) {
    GVariant* array = g_variant_get_child_value(reply, index);
    gsize count = 0;
    const auto* ids = static_cast<const gint32*>(g_variant_get_fixed_array(array, &count, sizeof(gint32)));
    std::vector<gint32> out(ids, ids + count);
    g_variant_unref(array);
    return out;
}

GVariant* id_array(const std::vector<gint32>& ids) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids.data(), ids.size(), sizeof(gint32));
}

// The unknown ids a group call gives back: each at most once, a few at most, and only
// ids the call named that the menu does not have.
void expect_a_few_unknown(const std::vector<gint32>& errors, gint32 lowest_unknown, gint32 highest_unknown) {
    EXPECT_FALSE(errors.empty());
    EXPECT_LE(errors.size(), 16u);
    std::vector<gint32> sorted = errors;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "an id given back twice";
    for (const gint32 id : errors) {
        EXPECT_GE(id, lowest_unknown);
        EXPECT_LE(id, highest_unknown);
    }
}

TEST_F(HostTrayTest, GroupCallsAnswerEachKnownIdOnceHoweverManyIdsTheyName) {
    TrayHostClient host(bus_->address());
    ASSERT_TRUE(host.ok());
    const std::string menu = menu_path(host);
    const std::optional<TrayMenuLayout> layout = host.layout(kProgramName, menu);
    ASSERT_TRUE(layout);
    const gint32 show = layout->id_of("ウィンドウを表示").value_or(-1);
    const gint32 quit = layout->id_of("終了").value_or(-1);
    // With no property names: all of each item's.
    const auto group_properties = [&](const std::vector<gint32>& ids, std::string* error) {
        return host.call(kProgramName, menu, TrayHostClient::kMenuInterface, "GetGroupProperties",
                         g_variant_new("(@ai@as)", id_array(ids), g_variant_new_strv(nullptr, 0)), error, 60000);
    };

    // Each known id once, where it is first named; unknown ones are passed over, and
    // no ids at all name every item and the root.
    struct Case {
        const char* what;
        std::vector<gint32> ids;
        std::vector<gint32> answered;
    };
    const Case cases[] = {
        {"repeats", {quit, quit, show, quit, show}, {quit, show}},
        {"unknown ids among them", {999, -1, show, 999, 0, show}, {show, 0}},
        {"only unknown ids", {999, 1000}, {}},
        {"no ids", {}, {0, show, quit}},
    };
    for (const Case& c : cases) {
        std::string error;
        GVariant* reply = group_properties(c.ids, &error);
        ASSERT_NE(reply, nullptr) << c.what << ": " << error;
        EXPECT_EQ(ids_answered(reply), c.answered) << c.what;
        g_variant_unref(reply);
    }

    // 300,000 copies of one id, a call of 1.2 MB: an answer with an entry for each copy
    // was larger than the bus takes, and the bus dropped the program's connection.
    std::string error;
    GVariant* reply = group_properties(std::vector<gint32>(300000, quit), &error);
    ASSERT_NE(reply, nullptr) << error << "\n" << program().err();
    ASSERT_EQ(ids_answered(reply).size(), 1u);
    gchar* printed = g_variant_print(reply, FALSE);
    EXPECT_STREQ(printed, ("([(" + std::to_string(quit) +
                           ", {'type': <'standard'>, 'label': <'終了'>, 'enabled': <true>, 'visible': <true>})],)")
                              .c_str());
    g_free(printed);
    g_variant_unref(reply);

    // AboutToShowGroup with a million ids, a thousand unknown ones over and over: no
    // item needs an update, and the unknown ids come back each once and only a few.
    std::vector<gint32> many(1000000);
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<gint32>(i % 1000) + 100;
    many[500000] = show;
    reply = host.call(kProgramName, menu, TrayHostClient::kMenuInterface, "AboutToShowGroup",
                      g_variant_new("(@ai)", id_array(many)), &error, 60000);
    ASSERT_NE(reply, nullptr) << error << "\n" << program().err();
    EXPECT_TRUE(ids_at(reply, 0).empty());
    expect_a_few_unknown(ids_at(reply, 1), 100, 1099);
    g_variant_unref(reply);

    // EventGroup with 100,000 events: clicks on "ウィンドウを表示" between clicks on fifty
    // unknown ids. The window comes back, and the unknown ids come back each once.
    x_.request_close(main_);
    ASSERT_TRUE(closed_to_hidden(program(), main_));
    GVariantBuilder events;
    g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
    for (int i = 0; i < 100000; ++i)
        g_variant_builder_add(&events, "(isvu)", i % 2 == 0 ? 1000 + (i / 2) % 50 : show, "clicked",
                              g_variant_new_int32(0), 0u);
    reply = host.call(kProgramName, menu, TrayHostClient::kMenuInterface, "EventGroup",
                      g_variant_new("(a(isvu))", &events), &error, 60000);
    ASSERT_NE(reply, nullptr) << error << "\n" << program().err();
    expect_a_few_unknown(ids_at(reply, 0), 1000, 1049);
    g_variant_unref(reply);
    EXPECT_TRUE(wait_until([&] { return x_.viewable(main_); }, 10s));

    // The program is still there and answers as before.
    const std::optional<TrayMenuLayout> again = host.layout(kProgramName, menu);
    ASSERT_TRUE(again) << program().err();
    EXPECT_EQ(again->labels(), (std::vector<std::string>{"ウィンドウを表示", "終了"}));
    quit_through_tray(program());
}

// ---- a session bus that goes away ----

struct LostBusCase {
    const char* tag;
    bool system_tray;
    const std::string* said;  // the program's line on the tray it uses next
    // A key is stored and a keyring answers: the start opens the key on a thread of its
    // own, which asks the keyring meanwhile, and the keyring's connection may be the
    // first the process makes to the bus.
    bool stored_key;
};

const LostBusCase kLostBusCases[] = {
    {"WithNoOtherTray", false, &kNoTray, false},
    {"BesideASystemTray", true, &kShownInSystemTray, false},
    {"WithAStoredKey", false, &kNoTray, true},
};

class LostBusTest : public TrayTest, public ::testing::WithParamInterface<LostBusCase> {};

TEST_P(LostBusTest, TheProgramGoesOnAsWithoutAStatusNotifierHost) {
    const LostBusCase& c = GetParam();
    std::optional<SessionKeyring> keyring;
    if (c.stored_key) {
        if (!SessionKeyring::installed()) GTEST_SKIP() << "no gnome-keyring-daemon";
        keyring.emplace(home_.path() / "keyring-home", bus_->address());
        ASSERT_TRUE(keyring->start()) << "the keyring did not come up";
        Settings settings = default_settings();
        settings.ai.api_key = "sk-test-stored-key";
        KeyFileProtection key_file;
        ASSERT_TRUE(save_settings(settings, key_file));
    }
    FakeTrayWatcher watcher(bus_->address(), /*host=*/true);
    ASSERT_TRUE(watcher.ok());
    std::optional<FakeSystemTray> tray;
    if (c.system_tray) {
        tray.emplace();
        ASSERT_TRUE(tray->ok()) << "the test's tray could not take the selection";
    }
    Program p;
    if (tray) tray->only_from(p.pid());
    const Window main = wait_window(p, "KORU");
    ASSERT_NE(main, 0u) << p.err();
    ASSERT_TRUE(wait_said(p, kShownByHost)) << p.out();

    // The session's bus ends: the program's connection closes with it.
    bus_->end();
    ASSERT_TRUE(wait_said(p, *c.said)) << p.out() << p.err();
    EXPECT_TRUE(p.running()) << p.err();
    EXPECT_TRUE(wait_until([&] { return p.err().find("[shell] D-Bus セッションバスとの接続が切れました") != std::string::npos; },
                           10s))
        << p.err();
    if (tray) {
        EXPECT_TRUE(wait_until([&] { return x_.viewable(tray->docked()); }, 10s));
    }

    x_.request_close(main);
    if (tray) {
        EXPECT_TRUE(closed_to_hidden(p, main)) << "with a tray, closing only hides";
        return;
    }
    EXPECT_EQ(p.wait_exit(), std::optional<int>(0)) << p.err();
    EXPECT_EQ(times_said(p, kClosedWithoutTray), 1) << p.out();
}

INSTANTIATE_TEST_SUITE_P(Sessions, LostBusTest, ::testing::ValuesIn(kLostBusCases),
                         [](const ::testing::TestParamInfo<LostBusCase>& info) { return std::string(info.param.tag); });

// ---- the XEmbed system tray ----

TEST_F(TrayTest, InAnXEmbedTrayTheLeftClickShowsTheMainWindowAndTheRightClickOpensTheMenu) {
    FakeSystemTray tray;
    ASSERT_TRUE(tray.ok()) << "the test's tray could not take the selection";
    Program p;
    tray.only_from(p.pid());
    const Window main = wait_window(p, "KORU");
    ASSERT_NE(main, 0u) << p.err();
    ASSERT_TRUE(wait_said(p, kShownInSystemTray)) << p.out();
    ASSERT_TRUE(wait_until([&] { return x_.viewable(tray.docked()); }, 10s)) << "the icon never docked";
    const std::pair<int, int> icon = inside(tray.docked());
    x_.request_close(main);
    ASSERT_TRUE(closed_to_hidden(p, main));

    const auto menu_open = [&] { return x_.open_menu(p.pid()) != 0; };
    const auto main_shown = [&] { return x_.viewable(main) && x_.active_window() == main; };

    // Right click: the menu opens and the window is not touched.
    EXPECT_TRUE(click_until(icon, 3, menu_open)) << "no menu opened";
    EXPECT_FALSE(x_.viewable(main));
    EXPECT_TRUE(close_menu(p));

    // Left click, and a double click: the window is shown and focused, with no menu.
    EXPECT_TRUE(click_until(icon, 1, main_shown));
    EXPECT_EQ(x_.open_menu(p.pid()), 0u);
    x_.request_close(main);
    ASSERT_TRUE(closed_to_hidden(p, main));
    EXPECT_TRUE(click_until(icon, 1, main_shown, /*clicks=*/2));
    EXPECT_EQ(x_.open_menu(p.pid()), 0u);

    // The menu's second item, "終了", ends the program.
    ASSERT_TRUE(click_until(icon, 3, menu_open)) << "no menu opened";
    press_key(x_.display(), XK_Down);
    press_key(x_.display(), XK_Down);
    press_key(x_.display(), XK_Return);
    EXPECT_EQ(p.wait_exit(), std::optional<int>(0)) << p.err();
}

// ---- trays that come and go ----

TEST_F(TrayTest, FollowsTraysThatComeAndGo) {
    Program p;
    const Window main = wait_window(p, "KORU");
    ASSERT_NE(main, 0u) << p.err();
    ASSERT_TRUE(wait_said(p, kNoTray)) << p.out();

    // A bare panel's tray starts: the icon docks in it.
    std::optional<FakeSystemTray> tray(std::in_place);
    ASSERT_TRUE(tray->ok());
    tray->only_from(p.pid());
    ASSERT_TRUE(wait_said(p, kShownInSystemTray)) << p.out();
    EXPECT_TRUE(wait_until([&] { return x_.viewable(tray->docked()); }, 30s));

    // A StatusNotifier host comes: the icon moves there and leaves the XEmbed tray.
    std::optional<FakeTrayWatcher> watcher(std::in_place, bus_->address(), /*host=*/true);
    ASSERT_TRUE(watcher->ok());
    ASSERT_TRUE(wait_said(p, kShownByHost)) << p.out();
    EXPECT_TRUE(wait_until([&] { return !watcher->items().empty(); }, 10s));
    EXPECT_TRUE(wait_until([&] { return tray->docked() == 0; }, 30s)) << "the icon stayed in the XEmbed tray";

    // The host leaves: back to the XEmbed tray.
    watcher->set_host(false);
    ASSERT_TRUE(wait_said(p, kShownInSystemTray, 2)) << p.out();
    EXPECT_TRUE(wait_until([&] { return x_.viewable(tray->docked()); }, 10s));
    EXPECT_GE(tray->dock_requests(), 2);

    // The watcher comes back with a host (a panel restarted): the item registers again.
    watcher.reset();
    watcher.emplace(bus_->address(), /*host=*/true);
    ASSERT_TRUE(watcher->ok());
    ASSERT_TRUE(wait_said(p, kShownByHost, 2)) << p.out();
    EXPECT_TRUE(wait_until([&] { return !watcher->items().empty(); }, 10s));

    // Both go: no tray is left, and closing the main window ends the program.
    watcher.reset();
    tray.reset();
    ASSERT_TRUE(wait_said(p, kNoTray, 2)) << p.out();
    x_.request_close(main);
    EXPECT_EQ(p.wait_exit(), std::optional<int>(0)) << p.err();
    EXPECT_EQ(times_said(p, kClosedWithoutTray), 1) << p.out();
}

TEST_F(HostTrayTest, WithATrayHostClosingHidesUntilTheHostLeaves) {
    x_.request_close(main_);
    EXPECT_TRUE(closed_to_hidden(program(), main_)) << "with a tray, closing only hides";

    // The panel goes away: the next close ends the program.
    ASSERT_TRUE(click_tray_item(bus_->address(), "ウィンドウを表示"));
    ASSERT_TRUE(wait_until([&] { return x_.viewable(main_); }, 10s));
    watcher().set_host(false);
    ASSERT_TRUE(wait_said(program(), kNoTray)) << program().out();
    x_.request_close(main_);
    EXPECT_EQ(program().wait_exit(), std::optional<int>(0)) << program().err();
}

// ---- the icon's folder ----

TEST_F(TrayTest, WithoutATrayClosingTheMainWindowQuitsAndTheTrayFolderGoes) {
    // No StatusNotifier watcher on this bus and no system tray: nothing could show the icon.
    ProgramWithRuntime p;
    const Window main = wait_window(*p, "KORU");
    ASSERT_NE(main, 0u) << p->err();
    ASSERT_TRUE(wait_until([&] { return std::filesystem::is_directory(p.tray_folder()); }, 10s));
    ASSERT_TRUE(wait_said(*p, kNoTray)) << p->out();
    x_.request_close(main);
    EXPECT_EQ(p->wait_exit(), std::optional<int>(0)) << p->err();
    EXPECT_EQ(times_said(*p, kClosedWithoutTray), 1) << p->out();
    EXPECT_FALSE(std::filesystem::exists(p.tray_folder()));
}

TEST_F(TrayTest, QuitFromTheTrayRemovesTheTrayFolderAndAStartClearsStaleOnes) {
    FakeTrayWatcher watcher(bus_->address(), /*host=*/true);
    ProgramWithRuntime p;
    // Left by earlier runs: one whose process is gone, and one of a running process.
    pid_t gone = 0;
    {
        Program ended({}, {"DISPLAY", "WAYLAND_DISPLAY"});
        ASSERT_TRUE(ended.wait_exit());
        gone = ended.pid();
    }
    // The program under test has started already; what it clears is looked at in a
    // second run below, in the same runtime folder.
    ASSERT_NE(wait_window(*p, "KORU"), 0u) << p->err();
    ASSERT_TRUE(wait_until([&] { return std::filesystem::is_directory(p.tray_folder()); }, 10s));
    quit_through_tray(*p);
    EXPECT_FALSE(std::filesystem::exists(p.tray_folder()));

    const auto stale = p.runtime() / ("koru-tray-" + std::to_string(gone));
    const auto alive = p.runtime() / ("koru-tray-" + std::to_string(::getpid()));
    const auto other = p.runtime() / "koru-tray-notes";
    for (const auto& dir : {stale, alive, other}) {
        std::filesystem::create_directories(dir);
        write_file_bytes(dir / "koru-tray.png", "x");
    }
    Program second({}, {}, {{"XDG_RUNTIME_DIR", p.runtime().string()}});
    const auto own = p.runtime() / ("koru-tray-" + std::to_string(second.pid()));
    ASSERT_TRUE(wait_until([&] { return std::filesystem::is_directory(own); }, 20s)) << second.err();
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(alive / "koru-tray.png"));
    EXPECT_TRUE(std::filesystem::exists(other / "koru-tray.png"));
    ASSERT_TRUE(wait_until([&] { return click_tray_item(bus_->address(), "終了"); }, 10s)) << second.err();
    EXPECT_EQ(second.wait_exit(), std::optional<int>(0));
    EXPECT_FALSE(std::filesystem::exists(own));
}

}  // namespace
}  // namespace koru::testing
