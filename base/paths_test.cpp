/*
 * Checks is_safe_relative_path against paths that stay inside the folder, including names that
 * only contain dots, and against each rejected form: absolute, parent part, leading dot,
 * backslash, colon and an embedded NUL byte.
 */
#include "base/paths.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

TEST(SafeRelativePath, AcceptsOnlyPlainRelativePaths) {
    struct Case {
        std::string path;
        bool safe;
    };
    // The NUL case is built with an explicit length of 3, since a plain literal would end at the
    // NUL.
    Case const cases[] = {
        {"", true},
        {"a", true},
        {"a/b.png", true},
        {"a//b", true},
        {"a/./b", true},
        {"a/b/", true},
        {"...a", true},
        {"a..b", true},
        {"a/..b/c", true},
        {".", false},
        {"./a", false},
        {"a/../b", false},
        {"..", false},
        {"a/..", false},
        {"/a", false},
        {"//server/share", false},
        {"a\\b", false},
        {"x:a", false},
        {"a:b", false},
        {std::string("a\0b", 3), false},
        {"a/b/../../c", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_safe_relative_path(c.path), c.safe);
    }
}

} // namespace
} // namespace quorvel
