/*
 * Checks that make_app_state starts a recorder idle with the given settings, and that a copied
 * AppState shares the same text and recorder objects.
 */
#include "state/app_state.h"

#include <gtest/gtest.h>

namespace koru {
namespace {

TEST(AppState, StartsIdleWithTheGivenSettings) {
    Settings s = default_settings();
    s.hotkey = "F8";
    AppState state = make_app_state(s);
    EXPECT_EQ(*state.settings->lock(), s);
    EXPECT_TRUE(state.last_text->lock()->empty());
    const RecorderState& rec = *state.recorder;
    EXPECT_EQ(*state.recorder->device_name.lock(), "（未取得）");
    // The placeholder device name is pinned by its UTF-8 byte length as well as by its value.
    EXPECT_EQ(std::string("（未取得）").size(), 15u);
    EXPECT_EQ(rec.sample_rate.load(), 16000u);
    EXPECT_EQ(rec.level.load(), 0u);
    EXPECT_EQ(rec.level_value(), 0.0f);
    EXPECT_FALSE(rec.recording.load());
    EXPECT_TRUE(state.recorder->samples.empty());
}

TEST(AppState, CopiesShareTheValues) {
    AppState a = make_app_state(default_settings());
    // A plain copy; the writes through b must show through a, so these members point at shared
    // objects.
    AppState b = a;
    b.last_text->lock().get() = "hello";
    b.recorder->store_level(0.25f);
    EXPECT_EQ(*a.last_text->lock(), "hello");
    EXPECT_EQ(a.recorder->level_value(), 0.25f);
}

}  // namespace
}  // namespace koru
