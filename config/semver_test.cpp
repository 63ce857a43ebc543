/*
 * Checks that SemVer::parse accepts only strict versions. Each accepted version must round-trip
 * through to_string, and each rejected one must report the fixed error text. It also checks that
 * ordering follows precedence.
 */
#include "config/semver.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel::config {
namespace {

TEST(SemVer, ParsesOnlyStrictVersions) {
    struct Case {
        std::string_view text;
        bool valid;
    };
    // The two longest numbers sit exactly at UINT64_MAX and one past it, probing the overflow
    // check in number parsing.
    constexpr Case CASES[] = {
        {"0.4.0", true},
        {"1.2.3-beta.1+build.5", true},
        {"1.0.0-0.3.7", true},
        {"1.0.0-x-y.z--", true},
        {"1.0.0+20130313144700", true},
        {"1.0.0+001", true}, // build identifiers may have leading zeros
        {"18446744073709551615.0.0", true},
        {"", false},
        {"1.0", false},
        {"1.0.0.0", false},
        {"v1.0.0", false},
        {"01.0.0", false},
        {"1.0.0-01", false},
        {"1.0.0-", false},
        {"1.0.0+", false},
        {"1.0.0-a..b", false},
        {"1.0.0-a_b", false},
        {" 1.0.0", false},
        {"1.0.0 ", false},
        {"1.-1.0", false},
        {"18446744073709551616.0.0", false},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.text);
        auto const v = SemVer::parse(c.text);
        ASSERT_EQ(v.has_value(), c.valid);
        // Round-tripping holds because parse keeps the pre-release and build texts verbatim and
        // rejects every number that would print differently.
        if (v)
            EXPECT_EQ(v->to_string(), c.text);
        else
            EXPECT_EQ(v.error().message(), "\"" + std::string(c.text) + "\" is not a semantic version");
    }
}

TEST(SemVer, OrdersByPrecedence) {
    // Each neighbouring pair is compared both ways. The list covers numeric against alphanumeric
    // identifiers, numeric comparison (2 < 11), more identifiers winning, and a release coming
    // after its pre-releases.
    std::vector<std::string_view> const ascending = {
        "0.9.9",      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
        "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
        "1.0.0",      "1.0.1",        "1.10.0",        "2.0.0"};
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        SCOPED_TRACE(std::string(ascending[i]) + " < " + std::string(ascending[i + 1]));
        auto const lower = *SemVer::parse(ascending[i]);
        auto const higher = *SemVer::parse(ascending[i + 1]);
        EXPECT_LT(lower, higher);
        EXPECT_GT(higher, lower);
    }
    EXPECT_EQ(*SemVer::parse("1.0.0+a"), *SemVer::parse("1.0.0+b"));
}

} // namespace
} // namespace quorvel::config
