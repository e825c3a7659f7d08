// apply_autostart against a scripted login start: which change it makes for each answer
// of the query, and every line it writes to the log and the recent-events ring.
#include "commands/autostart.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "util/recent_events.h"

namespace koru {
namespace {

// Stands in for the platform login start: each override appends its own name to calls, in call
// order, and returns the scripted value. enable and disable share one scripted change Status, so a
// row sets a single result for whichever of the two apply_autostart picks.
class ScriptedLoginStart : public platform::LoginStart {
public:
    Result<bool> query = false;
    Status change;
    std::vector<std::string> calls;

    Result<bool> is_enabled() override {
        calls.push_back("query");
        return query;
    }
    Status enable() override {
        calls.push_back("enable");
        return change;
    }
    Status disable() override {
        calls.push_back("disable");
        return change;
    }
};

// One table row: the scripted query answer, the wanted state and the change result, then the
// expected call sequence, stdout text, stderr text and the ring lines this call adds.
struct Case {
    const char* what;
    Result<bool> query;
    bool wanted;
    Status change;
    std::vector<std::string> calls;
    std::string out;
    std::string err;
    std::vector<std::string> ring;
};

TEST(ApplyAutostart, EveryOutcome) {
    const std::vector<Case> cases = {
        {"in line, on", true, true, {}, {"query"}, "", "", {}},
        {"in line, off", false, false, {}, {"query"}, "", "", {}},
        {"turn on", false, true, {}, {"query", "enable"}, "[autostart] 登録しました\n", "", {}},
        {"turn off", true, false, {}, {"query", "disable"}, "[autostart] 解除しました\n", "", {}},
        {"query fails, change works", Err("no bus"), true, {}, {"query", "enable"}, "[autostart] 登録しました\n",
         "[autostart] 状態を取得できません: no bus\n", {}},
        {"query fails, off", Err("no bus"), false, {}, {"query", "disable"}, "[autostart] 解除しました\n",
         "[autostart] 状態を取得できません: no bus\n", {}},
        {"change fails", false, true, Err("disk full"), {"query", "enable"}, "", "[autostart] 変更に失敗: disk full\n",
         {"autostart: 変更に失敗 disk full"}},
        {"both fail", Err("a"), false, Err("b"), {"query", "disable"}, "",
         "[autostart] 状態を取得できません: a\n[autostart] 変更に失敗: b\n", {"autostart: 変更に失敗 b"}},
    };
    // A fresh fake per row keeps calls from one row out of the next row's expected sequence.
    for (const Case& c : cases) {
        ScriptedLoginStart login;
        login.query = c.query;
        login.change = c.change;
        // The recent-events ring is shared by the whole process and may already hold entries from
        // earlier rows or tests, so only what follows this snapshot is compared.
        const auto ring_before = recent_events_snapshot();
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        apply_autostart(login, c.wanted);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out) << c.what;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err) << c.what;
        EXPECT_EQ(login.calls, c.calls) << c.what;
        auto ring = recent_events_snapshot();
        // Erasing as many leading entries as the snapshot held leaves only the lines added by this
        // call; for example, 3 entries before and 4 after leave 1, as in the change-fails rows.
        ring.erase(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(ring_before.size()));
        EXPECT_EQ(ring, c.ring) << c.what;
    }
}

}  // namespace
}  // namespace koru
