// The tray menu's labels as a StatusNotifier host reads them: a host takes an
// underscore as the mark of an access key and hides it, so a text's own underscores
// must reach it doubled. And the items a group of events acts on, with the menu served
// on a private bus and called from a connection of the test's. (The menu of the
// program, as a host and other peers on the bus find it, is tested in tray_test.cpp.)
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "shell/exported_menu.h"
#include "support/bus_connection.h"
#include "support/private_bus.h"
#include "support/wait_until.h"

namespace koru::shell {
namespace {

TEST(ExportedMenu, LabelsKeepTheirTextAndDoubleUnderscores) {
    struct Case {
        std::string text;
        std::string label;
    };
    const Case cases[] = {
        {"ウィンドウを表示", "ウィンドウを表示"},
        {"終了", "終了"},
        {"", ""},
        {"a_b", "a__b"},
        {"_", "__"},
        {"__init__", "____init____"},
    };
    for (const Case& c : cases) EXPECT_EQ(ExportedMenu::label_of(c.text), c.label) << c.text;
}

// The program's two items (ids 1 and 2 under the root 0), served from this thread's
// main context, which the calls below run until their answer is in.
class ServedMenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        bus_.emplace();
        if (!bus_->ok()) GTEST_SKIP() << "dbus-daemon could not start a private session bus";
        server_ = testing::open_bus_connection(bus_->address());
        caller_ = testing::open_bus_connection(bus_->address());
        ASSERT_NE(server_, nullptr);
        ASSERT_NE(caller_, nullptr);
        menu_.emplace(server_, "/MenuBar", std::vector<ExportedMenuItem>{{"show", "ウィンドウを表示"}, {"quit", "終了"}},
                      [this](const std::string& id) { chosen_.push_back(id); });
        ASSERT_TRUE(menu_->ok());
    }
    void TearDown() override {
        menu_.reset();
        testing::close_bus_connection(caller_);
        testing::close_bus_connection(server_);
    }

    // The answer to `method`, or null.
    GVariant* call(const char* method, GVariant* parameters) {
        struct Answer {
            bool in = false;
            GVariant* reply = nullptr;
        } answer;
        g_dbus_connection_call(
            caller_, g_dbus_connection_get_unique_name(server_), "/MenuBar", "com.canonical.dbusmenu", method,
            parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                auto* a = static_cast<Answer*>(data);
                a->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                a->in = true;
            },
            &answer);
        testing::wait_until(
            [&] {
                while (g_main_context_iteration(nullptr, FALSE)) {
                }
                return answer.in;
            },
            std::chrono::seconds(30));
        return answer.reply;
    }

    std::optional<testing::PrivateBus> bus_;
    GDBusConnection* server_ = nullptr;
    GDBusConnection* caller_ = nullptr;
    std::optional<ExportedMenu> menu_;
    std::vector<std::string> chosen_;
};

TEST_F(ServedMenuTest, AGroupOfEventsActsOnEachClickedItemOnceInTheOrderOfTheirFirstClicks) {
    struct Event {
        gint32 id;
        const char* kind;
    };
    struct Case {
        const char* what;
        std::vector<Event> events;
        std::vector<std::string> chosen;
        std::string answer;  // the unknown ids
    };
    std::vector<Event> over_and_over;
    for (int i = 0; i < 1000; ++i) {
        over_and_over.push_back({1, "clicked"});
        over_and_over.push_back({2, "clicked"});
    }
    const Case cases[] = {
        {"each item clicked a thousand times", over_and_over, {"show", "quit"}, "([],)"},
        {"the first click sets the order", {{2, "clicked"}, {1, "clicked"}, {2, "clicked"}}, {"quit", "show"}, "([],)"},
        {"hovering, opening and closing are no clicks",
         {{1, "hovered"}, {1, "opened"}, {2, "closed"}},
         {},
         "([],)"},
        {"a click after other events on the item",
         {{2, "hovered"}, {2, "clicked"}},
         {"quit"},
         "([],)"},
        {"the root and unknown ids",
         {{0, "clicked"}, {999, "clicked"}, {-5, "clicked"}, {999, "clicked"}, {1, "clicked"}},
         {"show"},
         "([999, -5],)"},
    };
    for (const Case& c : cases) {
        chosen_.clear();
        GVariantBuilder events;
        g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
        for (const Event& e : c.events)
            g_variant_builder_add(&events, "(isvu)", e.id, e.kind, g_variant_new_int32(0), 0u);
        GVariant* reply = call("EventGroup", g_variant_new("(a(isvu))", &events));
        ASSERT_NE(reply, nullptr) << c.what;
        gchar* printed = g_variant_print(reply, FALSE);
        EXPECT_EQ(std::string(printed), c.answer) << c.what;
        g_free(printed);
        g_variant_unref(reply);
        EXPECT_EQ(chosen_, c.chosen) << c.what;
    }
}

}  // namespace
}  // namespace koru::shell
