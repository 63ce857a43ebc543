#include "base/files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

TEST(WriteFileAtomic, ReplacesWholeAndLeavesNoTemporaryFile) {
    char tmpl[] = "/tmp/qv-files-XXXXXX";
    fs::path const dir = ::mkdtemp(tmpl);
    auto const target = dir / "record.json";
    ASSERT_TRUE(write_file_atomic(target, "old"));
    ASSERT_TRUE(write_file_atomic(target, "new contents"));
    EXPECT_EQ(*read_file(target), "new contents");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    auto const missing = write_file_atomic(dir / "no-such-folder" / "x", "y");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory");
    EXPECT_EQ(read_file(dir / "absent").error().message(), "No such file or directory");
    fs::remove_all(dir);
}

} // namespace
} // namespace quorvel
