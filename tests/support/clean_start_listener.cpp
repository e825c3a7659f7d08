// Linked into every test program: before each test, the process-wide state that the
// product keeps for the whole run and that tests read back is emptied, so that a test
// program run whole, in any order, gives each test the start a process of its own gives
// it under CTest. For now that is the recent-events ring (diagnostics and reports carry
// it). Registered while the program starts, before gtest runs a test.
#include <gtest/gtest.h>

#include "util/recent_events.h"

namespace {

class CleanStart : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { koru::clear_recent_events_for_test(); }
};

[[maybe_unused]] const bool kRegistered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new CleanStart);
    return true;
}();

}  // namespace
