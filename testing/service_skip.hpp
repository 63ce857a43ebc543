#pragma once

// For tests that need a desktop service (the keyring, a session bus, a display): they skip when it is
// missing, except where QV_REQUIRE_SERVICES is set (scripts/test sets it), where a missing service fails the
// test, so that it can't pass as green. Tests only.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace quorvel::testing {

inline bool services_required() {
    char const* required = std::getenv("QV_REQUIRE_SERVICES");
    return required && *required && std::string_view(required) != "0";
}

} // namespace quorvel::testing

// Use as `QV_SKIP_WITHOUT_SERVICE() << why;` in a test body: skips, or fails with the reason. One statement
// (as GTEST_SKIP is), so that it can stand unbraced after an `if`.
#define QV_SKIP_WITHOUT_SERVICE()                                                                            \
    return GTEST_MESSAGE_(::quorvel::testing::services_required() ? "A service this test needs is missing: " \
                                                                  : "Skipped",                               \
                          ::quorvel::testing::services_required() ? ::testing::TestPartResult::kFatalFailure \
                                                                  : ::testing::TestPartResult::kSkip)
