#include "platform/test_desktop.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Death tests start the binary afresh, so each one gets a new private session of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    quorvel::platform::testing::TestDesktop::start();
    return RUN_ALL_TESTS();
}
