// The checks of a sweep of the temporary files that killed writers left beside the
// files they were replacing: what the sweep says it removed, and what it left in the
// folder. Used by the platform file tests of Linux and Windows alike; test thread only.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>

#include "util/result.h"

namespace koru::testing {

// The sweep of `folder` removed the `stale` files, all of them and nothing else of
// what is named in `kept`.
inline void expect_swept(const Result<std::size_t>& removed, const std::filesystem::path& folder,
                         std::span<const std::string> stale, std::span<const std::string> kept) {
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, stale.size());
    for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
}

// A folder that is not there holds nothing to sweep, and is no failure.
inline void expect_nothing_swept(const Result<std::size_t>& none) {
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, 0u);
}

}  // namespace koru::testing
