/*
 * Tests the file helpers against a real temporary folder. The tests cover atomic replacement and
 * its leftovers, recorded fsync and rename order through `FileWriteLog`, capped reads of special
 * and growing files, a write that fails half-way in a forked child, and the clearing of leftover
 * temporary files.
 */
#include "base/files.hpp"

#include "base/files_write_log.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
    // Exactly one entry shows that the temporary file was renamed rather than left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    // The temporary file can't be created in a folder that does not exist, so the error is the
    // system's text for ENOENT.
    auto const missing = write_file_atomic(dir / "no-such-folder" / "x", "y");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory");
    EXPECT_EQ(read_file(dir / "absent").error().message(), "No such file or directory");
    fs::remove_all(dir);
}

class Folder : public ::testing::Test {
  protected:
    Folder() {
        char tmpl[] = "/tmp/qv-files-XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    ~Folder() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(Folder, AtomicWriteSyncsATemporaryFileBesideTheTargetAndRenamesIt) {
    auto const target = dir / "record.json";
    ASSERT_TRUE(write_file_atomic(target, "old"));
    int const old_fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old_fd, 0);
    struct stat before {};
    ASSERT_EQ(::fstat(old_fd, &before), 0);
    {
        // While `log` lives, this thread's fsync and rename calls are recorded. An empty string
        // from the check means the sync came before the rename and the rename was from the same
        // folder.
        test::FileWriteLog log;
        ASSERT_TRUE(write_file_atomic(target, "new contents"));
        EXPECT_EQ(log.check_atomic_write(target), "");
    }
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    // A different inode shows the name now belongs to a new file.
    EXPECT_NE(after.st_ino, before.st_ino)
        << "a new file took the name; the old one was never opened for writing";
    char buf[16] = {};
    // The old descriptor still reads the old 3 bytes, so the old file was never rewritten in
    // place.
    EXPECT_EQ(::pread(old_fd, buf, sizeof buf, 0), 3);
    EXPECT_EQ(std::string(buf), "old");
    ::close(old_fd);
}

TEST_F(Folder, RegularFileReadsOnlySmallRegularFilesAndNeverWaits) {
    std::ofstream(dir / "eight") << "12345678";
    std::ofstream(dir / "empty");
    fs::create_symlink(dir / "eight", dir / "link-to-eight");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", dir / "zero");
    fs::create_directory(dir / "folder");
    struct Case {
        fs::path path;
        std::uint64_t cap;
        std::optional<std::string> text;
    };
    // An 8-byte file fits a cap of 8 but not 7, and an empty file fits a cap of 0. The FIFO, the
    // link to /dev/zero, the folder and the missing name each give nothing.
    Case const CASES[] = {
        {dir / "eight", 8, "12345678"},
        {dir / "eight", 7, std::nullopt},
        {dir / "empty", 0, ""},
        {dir / "link-to-eight", 8, "12345678"},
        {dir / "fifo", 8, std::nullopt},
        {dir / "zero", 8, std::nullopt},
        {dir / "folder", 8, std::nullopt},
        {dir / "missing", 8, std::nullopt},
        // Says it is empty and holds more: the cap is kept while reading, not only by the size it gives.
        {"/proc/self/status", 16, std::nullopt},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.path.string() + " at most " + std::to_string(c.cap));
        // Run on another thread so that a read stuck opening a FIFO shows up as a timeout instead
        // of hanging the test.
        auto read = std::async(std::launch::async, [&] { return read_regular_file(c.path, c.cap); });
        if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the read still waits after 20 s";
            // A reader waiting to open a FIFO is let go by a writer that comes and goes.
            int const writer = ::open(c.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0)
                ::close(writer);
        }
        EXPECT_EQ(read.get(), c.text);
    }
    auto const status = read_regular_file("/proc/self/status", 1024 * 1024);
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("Pid:"), std::string::npos);
}

TEST_F(Folder, AtomicWriteThatRunsOutOfRoomKeepsTheOldFileWhole) {
    auto const target = dir / "record.json";
    std::string const old_bytes(200, 'o');
    ASSERT_TRUE(write_file_atomic(target, old_bytes));
    // In a child, so that the file size limit binds only there: the write fails half-way, as on a full disk.
    pid_t const pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
        // child.
        std::signal(SIGXFSZ, SIG_IGN);
        // A 1000-byte file size limit lets the 200-byte old file exist but stops the 5000-byte
        // write part-way.
        rlimit const limit{1000, 1000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto const written = write_file_atomic(target, std::string(5000, 'n'));
        ::_exit(!written && written.error().message() == "File too large" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the write must fail with the system's reason";
    EXPECT_EQ(read_file(target).value_or("<missing>"), old_bytes);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
        << "no temporary file left";
}

TEST_F(Folder, LeftoversOfEarlierWritesAreTheOnlyFilesCleared) {
    struct Case {
        std::string name;
        bool leftover;
    };
    // Planted as plain files under names the writer itself can't make (it writes no leading zeros), so that
    // neither a write of this process nor the process's own number can meet them, whatever ran before.
    std::string const own = "." + std::to_string(::getpid()) + ".07.tmp";
    // A name counts as a leftover only with a leading dot, two non-empty digit parts and ".tmp".
    // The own-process name matches that pattern yet must survive the clearing.
    Case const cases[]{{".0123.0.tmp", true},   {".01.022.tmp", true}, {own, false},
                       {".0123.tmp", false},    {".a.0.tmp", false},   {"0123.0.tmp", false},
                       {".0123.0.part", false}, {".0123..tmp", false}, {"install.json", false},
                       {"..0.tmp", false}};
    for (auto const& c : cases) {
        std::ofstream(dir / c.name) << "x";
        ASSERT_TRUE(fs::is_regular_file(dir / c.name)) << c.name;
    }
    fs::create_directory(dir / ".9.9.tmp"); // a folder by that name is not a write's leftover
    remove_atomic_write_leftovers(dir);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs::exists(dir / c.name), !c.leftover);
        if (c.name != own) {
            EXPECT_EQ(is_atomic_write_leftover(c.name), c.leftover);
        }
    }
    EXPECT_TRUE(is_atomic_write_leftover(own));
    EXPECT_TRUE(fs::is_directory(dir / ".9.9.tmp"));
}

} // namespace
} // namespace quorvel
