#include "pipeline/take_recognition.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "audio/capture.h"

namespace koru {
namespace {

using namespace std::chrono_literals;

// What happens to the capture while the status is made.
enum class Then {
    nothing,
    buffer,  // the stream delivers a buffer (the first one makes an opening stream run)
    fails,   // the try to open fails, or the stream stops
};

struct StatusCase {
    const char* name;
    CaptureState at_the_end;  // where the capture stands when the take ends
    bool take_was_empty;      // no buffer came during the take
    Then then;
    std::chrono::milliseconds limit;          // for an opening stream's outcome
    std::chrono::milliseconds silence_limit;  // for a running stream's next buffer
    std::string status;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class UnwrittenTakeStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(UnwrittenTakeStatus, IsNoDeviceOnlyWhenTheStreamDoesNotDeliver) {
    const StatusCase& c = GetParam();
    auto rec = std::make_shared<RecorderState>();
    rec->capture.store(c.at_the_end);
    auto status = std::async(std::launch::async,
                             [&] { return unwritten_take_status(rec, c.take_was_empty, 0, c.limit, c.silence_limit); });
    if (c.then != Then::nothing) {
        // Still waiting for the outcome (a look that may come too early on a slow
        // machine, when it proves nothing but cannot fail).
        EXPECT_EQ(status.wait_for(50ms), std::future_status::timeout);
        if (c.then == Then::buffer) note_buffer_delivered(*rec);
        if (c.then == Then::fails) rec->capture.store(CaptureState::unavailable);
    }
    EXPECT_EQ(status.get(), c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UnwrittenTakeStatus,
    ::testing::Values(
        StatusCase{"RunningAndTheTakeHeardIt", CaptureState::running, false, Then::nothing, 30s, 30s, ""},
        StatusCase{"RunningAndABufferAfterAnEmptyTake", CaptureState::running, true, Then::buffer, 30s, 30s, ""},
        StatusCase{"RunningAndNoBufferDuringTheTakeOrAfter", CaptureState::running, true, Then::nothing, 30s, 100ms,
                   "入力デバイスが見つかりません"},
        StatusCase{"RunningAndTheStreamStopsAfterAnEmptyTake", CaptureState::running, true, Then::fails, 30s, 30s,
                   "入力デバイスが見つかりません"},
        StatusCase{"Unavailable", CaptureState::unavailable, true, Then::nothing, 30s, 30s, "入力デバイスが見つかりません"},
        StatusCase{"OpeningThenTheFirstBuffer", CaptureState::opening, true, Then::buffer, 30s, 100ms, ""},
        StatusCase{"OpeningThenTheTryFails", CaptureState::opening, true, Then::fails, 30s, 30s,
                   "入力デバイスが見つかりません"},
        StatusCase{"OpeningAndNothingWithinTheLimit", CaptureState::opening, true, Then::nothing, 100ms, 30s,
                   "入力デバイスが見つかりません"}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace koru
