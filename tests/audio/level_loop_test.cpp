#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "audio/recorder.h"
#include "support/recording_app_handle.h"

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
                turns_.fetch_add(1);
                return run_.load();
            });
        });
    }
    void TearDown() override {
        run_.store(false);
        // A loop that waits for a take is woken to see that it has to end.
        rec_.recording.store(true);
        rec_.recording.notify_all();
        thread_.join();
    }
    std::size_t count() const { return app_.events().size(); }
    bool wait_for_count(std::size_t n) {
        return app_.wait_for([n](const std::vector<EmittedEvent>& e) { return e.size() >= n; });
    }

    RecordingAppHandle app_;
    RecorderState rec_;
    std::atomic<bool> run_{true};
    std::atomic<int> turns_{0};  // how often the loop has gone round
    std::thread thread_;
};

TEST_F(LevelLoop, SendsTheLatestLevelOnlyWhileATakeRuns) {
    rec_.store_level(0.3f);
    std::this_thread::sleep_for(150ms);  // several periods while idle
    EXPECT_EQ(count(), 0u);

    rec_.store_level(0.1f);
    begin_take(rec_);
    ASSERT_TRUE(wait_for_count(3));
    rec_.recording.store(false);
    std::this_thread::sleep_for(100ms);  // at most one more period may still send
    const std::size_t after_stop = count();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(count(), after_stop);

    for (const auto& e : app_.events()) EXPECT_EQ(e, (EmittedEvent{"audio-level", "0.1"}));
}

TEST_F(LevelLoop, GoesOnAfterAFailedEmitAndSendsNullForANonFiniteLevel) {
    app_.set_fail_emits(true);
    rec_.store_level(std::numeric_limits<float>::quiet_NaN());
    begin_take(rec_);
    ASSERT_TRUE(wait_for_count(2));
    rec_.recording.store(false);
    EXPECT_EQ(app_.events()[1], (EmittedEvent{"audio-level", "null"}));
}

TEST_F(LevelLoop, SleepsBetweenTakesUntilATakeStarts) {
    std::this_thread::sleep_for(300ms);  // nine periods with no take
    EXPECT_LE(turns_.load(), 2);

    rec_.store_level(0.2f);
    begin_take(rec_);
    ASSERT_TRUE(wait_for_count(2));
    rec_.recording.store(false);
    std::this_thread::sleep_for(100ms);  // the period that was running ends
    const int after_take = turns_.load();
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(turns_.load(), after_take + 1);

    // The next take wakes it again.
    const std::size_t sent = count();
    begin_take(rec_);
    EXPECT_TRUE(wait_for_count(sent + 2));
    rec_.recording.store(false);
}

}  // namespace
}  // namespace koru
