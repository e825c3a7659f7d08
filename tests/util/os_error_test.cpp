#include "util/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace koru {
namespace {

TEST(OsErrorText, MessageThenNumberInParentheses) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(std::error_code(EISDIR, std::generic_category())), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace koru
