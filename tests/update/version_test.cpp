/*
 * Checks parse_version and is_newer together: parsing accepts only strict semantic versions and
 * splits them into three numbers, a list of pre-release identifiers and the build text, and
 * is_newer ranks a candidate above the running version by semantic-version precedence alone.
 */
#include "update/version.h"

#include <gtest/gtest.h>

namespace koru::update {
namespace {

TEST(Version, ParsesOnlySemanticVersions) {
    for (const char* good : {"0.2.0", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x-y.z",
                             "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85"}) {
        EXPECT_TRUE(parse_version(good)) << good;
    }
    // The rejects cover leading zeros in numbers or numeric pre-release identifiers, a missing
    // part, surrounding spaces, empty identifiers, characters outside the allowed set, a second
    // '+', and a major number too large to hold.
    for (const char* bad : {"", "0.2", "0.2.0.1", "v0.2.0", "01.2.0", "0.02.0", "0.2.x", " 0.2.0", "0.2.0 ",
                            "1.0.0-", "1.0.0-01", "1.0.0-a..b", "1.0.0+", "1.0.0-a$", "1.0.0+a+b", "-1.0.0",
                            "99999999999999999999.0.0"}) {
        EXPECT_FALSE(parse_version(bad)) << bad;
    }
    auto v = parse_version("1.2.3-rc.1+build.7");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 1u);
    EXPECT_EQ(v->minor, 2u);
    EXPECT_EQ(v->patch, 3u);
    // The pre-release is split at dots into identifiers, while the build after '+' stays one
    // string.
    EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1"}));
    EXPECT_EQ(v->build, "build.7");
}

TEST(Version, NewerOnlyByPrecedence) {
    struct Case {
        const char* candidate;
        const char* running;
        bool newer;
    };
    // Each row asks whether candidate outranks running, so equal precedence, including a
    // difference only in build metadata, must give false.
    const Case cases[] = {
        {"0.3.0", "0.2.0", true},
        {"0.2.1", "0.2.0", true},
        {"1.0.0", "0.99.99", true},
        {"0.10.0", "0.9.0", true},  // numbers, not text
        {"0.2.0", "0.2.0", false},
        {"0.1.9", "0.2.0", false},
        {"0.2.0+build.9", "0.2.0", false},  // build metadata does not count
        {"0.3.0-beta", "0.2.0", true},
        {"0.2.0-rc.1", "0.2.0", false},      // a pre-release ranks below its release
        {"0.2.0", "0.2.0-rc.1", true},
        {"1.0.0-alpha.1", "1.0.0-alpha", true},  // a longer set ranks higher
        {"1.0.0-alpha.beta", "1.0.0-alpha.1", true},  // alphanumeric above numeric
        {"1.0.0-beta.11", "1.0.0-beta.2", true},      // numeric identifiers as numbers
        {"1.0.0-rc.1", "1.0.0-beta.11", true},
        {"1.0.0-beta", "1.0.0-beta", false},
    };
    for (const Case& c : cases) {
        auto a = parse_version(c.candidate);
        auto b = parse_version(c.running);
        // Stopping at an unparsable row keeps is_newer from dereferencing an empty result.
        ASSERT_TRUE(a && b) << c.candidate << " " << c.running;
        EXPECT_EQ(is_newer(*a, *b), c.newer) << c.candidate << " over " << c.running;
    }
}

}  // namespace
}  // namespace koru::update
