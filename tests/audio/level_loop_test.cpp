#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "audio/recorder.h"
#include "support/recording_app_handle.h"
#include "support/wait_until.h"

namespace koru {
namespace {

using namespace std::chrono_literals;
using testing::EmittedEvent;
using testing::RecordingAppHandle;

class LevelLoop : public ::testing::Test {
protected:
    void SetUp() override {
        thread_ = std::thread([this] {
            run_level_loop(app_, rec_, kLevelPeriod, [this] {
                ++checks_;
                return run_.load();
            });
        });
    }
    void TearDown() override {
        run_.store(false);
        thread_.join();
    }
    std::size_t count() const { return app_.events().size(); }
    bool wait_for_count(std::size_t n) {
        return app_.wait_for([n](const std::vector<EmittedEvent>& e) { return e.size() >= n; });
    }
    // The loop asks whether to go on once a period, after that period's emit: waiting
    // for `more` further questions lets `more` whole periods pass, however slow the
    // machine, before the test looks at what was sent.
    bool wait_for_periods(int more) {
        const int until = checks_.load() + more;
        return testing::wait_until([&] { return checks_.load() >= until; }, 20s, 1ms);
    }

    RecordingAppHandle app_;
    RecorderState rec_;
    std::atomic<bool> run_{true};
    std::atomic<int> checks_{0};
    std::thread thread_;
};

TEST_F(LevelLoop, SendsTheLatestLevelOnlyWhileATakeRuns) {
    rec_.store_level(0.3f);
    ASSERT_TRUE(wait_for_periods(4));  // several periods while idle
    EXPECT_EQ(count(), 0u);

    rec_.store_level(0.1f);
    rec_.recording.store(true);
    ASSERT_TRUE(wait_for_count(3));
    rec_.recording.store(false);
    // The period under way may still have seen the take; every one after it has not.
    ASSERT_TRUE(wait_for_periods(1));
    const std::size_t after_stop = count();
    ASSERT_TRUE(wait_for_periods(3));
    EXPECT_EQ(count(), after_stop);

    for (const auto& e : app_.events()) EXPECT_EQ(e, (EmittedEvent{"audio-level", "0.1"}));
}

TEST_F(LevelLoop, GoesOnAfterAFailedEmitAndSendsNullForANonFiniteLevel) {
    app_.set_fail_emits(true);
    rec_.store_level(std::numeric_limits<float>::quiet_NaN());
    rec_.recording.store(true);
    ASSERT_TRUE(wait_for_count(2));
    rec_.recording.store(false);
    EXPECT_EQ(app_.events()[1], (EmittedEvent{"audio-level", "null"}));
}

}  // namespace
}  // namespace koru
