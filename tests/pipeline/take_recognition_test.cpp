#include "pipeline/take_recognition.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace koru {
namespace {

using namespace std::chrono_literals;

struct StatusCase {
    const char* name;
    CaptureState at_the_end;               // where the capture stands when the take ends
    std::optional<CaptureState> then;      // what it turns to while the status is made
    std::chrono::milliseconds limit;
    std::string status;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class UnwrittenTakeStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(UnwrittenTakeStatus, IsNoDeviceOnlyWhenTheStreamDoesNotDeliver) {
    const StatusCase& c = GetParam();
    auto rec = std::make_shared<RecorderState>();
    rec->capture.store(c.at_the_end);
    auto status = std::async(std::launch::async, [&] { return unwritten_take_status(rec, c.limit); });
    if (c.then) {
        // Still waiting for the outcome (a look that may come too early on a slow
        // machine, when it proves nothing but cannot fail).
        EXPECT_EQ(status.wait_for(50ms), std::future_status::timeout);
        rec->capture.store(*c.then);
    }
    EXPECT_EQ(status.get(), c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UnwrittenTakeStatus,
    ::testing::Values(
        StatusCase{"Running", CaptureState::running, std::nullopt, 30s, ""},
        StatusCase{"Unavailable", CaptureState::unavailable, std::nullopt, 30s, "入力デバイスが見つかりません"},
        StatusCase{"OpeningThenTheFirstBuffer", CaptureState::opening, CaptureState::running, 30s, ""},
        StatusCase{"OpeningThenTheTryFails", CaptureState::opening, CaptureState::unavailable, 30s,
                   "入力デバイスが見つかりません"},
        StatusCase{"OpeningAndNothingWithinTheLimit", CaptureState::opening, std::nullopt, 100ms,
                   "入力デバイスが見つかりません"}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace koru
