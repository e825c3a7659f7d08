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
        // A loop that waits for a take is woken to see that it has to end.
        rec_.recording.store(true);
        rec_.take_begun.notify();
        thread_.join();
    }
    std::size_t count() const { return app_.events().size(); }
    bool wait_for_count(std::size_t n) {
        return app_.wait_for([n](const std::vector<EmittedEvent>& e) { return e.size() >= n; });
    }
    // While a take runs the loop asks whether to go on once a period, after that
    // period's emit: waiting for `more` further questions lets `more` whole periods
    // pass, however slow the machine, before the test looks at what was sent. Between
    // takes it asks once more after the last period and then sleeps.
    bool wait_for_periods(int more) {
        const int until = checks_.load() + more;
        return testing::wait_until([&] { return checks_.load() >= until; }, 20s, 1ms);
    }

    // Lets `n` of the loop's periods pass, shown by a second loop of the same period
    // with a take running: it has sent `n` levels. A loop that sleeps between takes
    // must not have asked whether to go on meanwhile, however slow the machine.
    void let_periods_pass(std::size_t n) {
        RecordingAppHandle app;
        RecorderState rec;
        std::atomic<bool> run{true};
        begin_take(rec);
        std::thread reference([&] { run_level_loop(app, rec, kLevelPeriod, [&] { return run.load(); }); });
        EXPECT_TRUE(app.wait_for([n](const std::vector<EmittedEvent>& e) { return e.size() >= n; },
                                 std::chrono::seconds(20)));
        run.store(false);
        reference.join();
    }

    RecordingAppHandle app_;
    RecorderState rec_;
    std::atomic<bool> run_{true};
    std::atomic<int> checks_{0};  // how often the loop has asked whether to go on
    std::thread thread_;
};

TEST_F(LevelLoop, SendsTheLatestLevelOnlyWhileATakeRuns) {
    rec_.store_level(0.3f);
    let_periods_pass(5);  // several periods while idle
    EXPECT_EQ(count(), 0u);

    rec_.store_level(0.1f);
    begin_take(rec_);
    ASSERT_TRUE(wait_for_count(3));
    rec_.recording.store(false);
    // The period under way may still have seen the take; the loop then sleeps.
    ASSERT_TRUE(wait_for_periods(1));
    const std::size_t after_stop = count();
    let_periods_pass(5);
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
    let_periods_pass(9);  // nine periods with no take
    EXPECT_LE(checks_.load(), 2);

    rec_.store_level(0.2f);
    begin_take(rec_);
    ASSERT_TRUE(wait_for_count(2));
    rec_.recording.store(false);
    ASSERT_TRUE(wait_for_periods(1));  // the period that was running ends
    const int after_take = checks_.load();
    let_periods_pass(9);
    EXPECT_LE(checks_.load(), after_take);

    // The next take wakes it again.
    const std::size_t sent = count();
    begin_take(rec_);
    EXPECT_TRUE(wait_for_count(sent + 2));
    rec_.recording.store(false);
}

}  // namespace
}  // namespace koru
