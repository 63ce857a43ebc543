#include "apps/desktop/archives/safe_unpack.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::archives {
namespace {

TEST(EnclosedEntryPath, KeepsNamesInsideTheTop) {
    struct Case {
        std::string_view name;
        std::optional<std::string> path;
    };
    Case const cases[]{{"a/b.txt", "a/b.txt"}, {"a\\b.txt", "a/b.txt"}, {"./a//b", "a/b"},
                       {"a/../b", "b"},        {"../a", std::nullopt},  {"a/../../b", std::nullopt},
                       {"/a", std::nullopt},   {"\\a", std::nullopt},   {"C:/a", std::nullopt},
                       {"a:b", std::nullopt},  {"", std::nullopt},      {"a/..", std::nullopt}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const got = enclosed_entry_path(c.name);
        EXPECT_EQ(got ? std::optional<std::string>(got->generic_string()) : std::nullopt, c.path);
    }
}

} // namespace
} // namespace quorvel::archives
