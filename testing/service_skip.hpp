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

// Use as `QV_SKIP_WITHOUT_SERVICE() << why;` in a test body: skips, or fails with the reason.
#define QV_SKIP_WITHOUT_SERVICE()                                                                            \
    if (!::quorvel::testing::services_required())                                                            \
        GTEST_SKIP();                                                                                        \
    else                                                                                                     \
        GTEST_FAIL() << "a service this test needs is missing: "
