// When the HUD has something to show, from the events its page follows: the rules the
// shell uses on a screen without a compositing manager.
#include "shell/hud_activity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace koru::shell {
namespace {

// One event fed to the HUD's state, with what both the returned change and hud.active() must show
// afterwards.
struct Step {
    const char* event;    // "recording-changed", "status", or "timer" (the newest one runs out)
    const char* payload;  // JSON text
    bool active;
    // The length of the timer the event asks the shell to start; nullopt when it asks for none.
    std::optional<std::uint32_t> timer_ms;
};

struct Case {
    const char* what;
    std::vector<Step> steps;
};

// Each case starts from a fresh HudActivity and checks every step in order, so a step's
// expectation depends on all the steps before it in that case.
TEST(HudActivity, FollowsTakesStatusLinesAndTimers) {
    constexpr auto kLong = HudActivity::kLongTimerMs;
    constexpr auto kShort = HudActivity::kShortTimerMs;
    const Case cases[] = {
        {"idle at start; an empty status keeps it idle", {{"status", "\"\"", false, std::nullopt}}},
        {"a take: recording, then processed until the empty status",
         {{"recording-changed", "true", true, std::nullopt},
          {"recording-changed", "false", true, kLong},
          {"status", "\"認識中…\"", true, kLong},
          {"status", "\"AI整形中…\"", true, kLong},
          {"status", "\"\"", false, std::nullopt}}},
        {"a failure line shows for the short time, then the HUD goes",
         {{"recording-changed", "true", true, std::nullopt},
          {"recording-changed", "false", true, kLong},
          {"status", "\"whisper-cli が見つかりません\"", true, kShort},
          {"timer", "", false, std::nullopt}}},
        {"a status line while recording changes nothing; an empty one does not end the take",
         {{"recording-changed", "true", true, std::nullopt},
          {"status", "\"訂正モード：話してください\"", true, std::nullopt},
          {"status", "\"\"", true, std::nullopt},
          {"timer", "", true, std::nullopt}}},
        {"a processing take that never reports ends with the long timer",
         {{"recording-changed", "false", true, kLong}, {"timer", "", false, std::nullopt}}},
        {"a status line alone (a download) shows the HUD for a short while",
         {{"status", "\"モデルを保存しました\"", true, kShort}, {"timer", "", false, std::nullopt}}},
        {"other events and bad payloads change nothing",
         {{"audio-level", "0.5", false, std::nullopt}, {"status", "not json", false, std::nullopt}}},
    };
    for (const Case& c : cases) {
        HudActivity hud;
        // Zero stands for no timer yet: a "timer" step before any timer was asked for expires id
        // 0, as in the fourth case, where a recording take stays active.
        std::uint64_t newest_timer = 0;
        int i = 0;
        for (const Step& step : c.steps) {
            // A "timer" step runs out the newest timer; any other step goes through on_event with
            // its payload as JSON text, unparsable text included.
            const HudActivity::Change change = std::string(step.event) == "timer"
                                                   ? hud.timer_expired(newest_timer)
                                                   : hud.on_event(step.event, step.payload);
            // Only a change that asks for a timer carries an id to keep; a change without one
            // leaves the earlier timer as the newest, so the kLong timer from "recording-changed"
            // false is the one a later "timer" step ends.
            if (change.timer_ms) newest_timer = change.timer_id;
            EXPECT_EQ(change.active, step.active) << c.what << ", step " << i;
            EXPECT_EQ(change.timer_ms, step.timer_ms) << c.what << ", step " << i;
            EXPECT_EQ(hud.active(), step.active) << c.what << ", step " << i;
            ++i;
        }
    }
}

// What a page that listens only now is handed of each event: exactly what takes an
// empty HUD page to what the HUD shows, never a take that has ended as recording.
TEST(HudActivity, HandsALatePageTheOneEventThatShowsWhatTheHudShows) {
    // One event played before the page asks, in the same form as a Step but without expectations.
    struct Event {
        const char* event;  // as in Step
        const char* payload;
    };
    struct Handover {
        const char* what;
        std::vector<Event> before;
        // The payload current() must hand over for each of the two events; nullopt means nothing
        // is handed over.
        std::optional<std::string> recording, status;
    };
    const Handover cases[] = {
        {"nothing yet", {}, std::nullopt, std::nullopt},
        {"a take recording", {{"recording-changed", "true"}}, "true", std::nullopt},
        {"a correction take with its prompt", {{"recording-changed", "true"}, {"status", "\"訂正モード\""}}, "true",
         std::nullopt},
        {"a take that ended, nothing said since", {{"recording-changed", "true"}, {"recording-changed", "false"}},
         "false", std::nullopt},
        {"a take being formatted",
         {{"recording-changed", "true"}, {"recording-changed", "false"}, {"status", "\"認識中…\""},
          {"status", "\"AI整形中…\""}},
         std::nullopt, "\"AI整形中…\""},
        {"a take that is done",
         {{"recording-changed", "true"}, {"recording-changed", "false"}, {"status", "\"\""}}, std::nullopt,
         std::nullopt},
        {"a failure line that ran out", {{"recording-changed", "false"}, {"status", "\"x\""}, {"timer", ""}},
         std::nullopt, std::nullopt},
        {"a new take after a status line", {{"status", "\"x\""}, {"recording-changed", "true"}}, "true",
         std::nullopt},
    };
    for (const Handover& c : cases) {
        HudActivity hud;
        std::uint64_t newest_timer = 0;
        // Replays the events exactly as the first test does, so a "timer" step here also expires
        // only the newest timer.
        for (const Event& step : c.before) {
            const HudActivity::Change change = std::string(step.event) == "timer"
                                                   ? hud.timer_expired(newest_timer)
                                                   : hud.on_event(step.event, step.payload);
            if (change.timer_ms) newest_timer = change.timer_id;
        }
        // In the correction case, the status line that came while recording is not handed over,
        // only recording "true".
        EXPECT_EQ(hud.current("recording-changed"), c.recording) << c.what;
        EXPECT_EQ(hud.current("status"), c.status) << c.what;
        // No case plays a "cue" event, so none is ever handed over.
        EXPECT_EQ(hud.current("cue"), std::nullopt) << c.what;
    }
}

// A timer that a later change has replaced must not end the HUD: here, "recording-changed" false
// asks for one timer and the failure status then asks for another, so only the second id turns the
// HUD off.
TEST(HudActivity, AnOlderTimerNoLongerEndsTheNewerWork) {
    HudActivity hud;
    const auto first = hud.on_event("recording-changed", "false");
    const auto second = hud.on_event("status", "\"whisper-cli が見つかりません\"");
    ASSERT_TRUE(first.timer_ms && second.timer_ms);
    // The first id is no longer the newest, so the HUD stays active.
    EXPECT_TRUE(hud.timer_expired(first.timer_id).active);
    EXPECT_FALSE(hud.timer_expired(second.timer_id).active);
    // A new take cancels the timer of the last one.
    const auto third = hud.on_event("status", "\"認識中…\"");
    (void)hud.on_event("recording-changed", "true");
    // The status line asked for a timer, but the take that began after it is still recording, so
    // that timer running out leaves the HUD active.
    EXPECT_TRUE(hud.timer_expired(third.timer_id).active);
}

}  // namespace
}  // namespace koru::shell
