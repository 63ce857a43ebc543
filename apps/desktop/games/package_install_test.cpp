/*
 * Tests for installing a game package, run against real folders under a temporary root: each test
 * builds ZIP bytes in memory, writes them to "box/pkg.zip" beside the "box/games" folder through
 * the `PackageInstall` fixture and checks the result, the error text and the tree left on disk.
 * Several tests edit archive bytes in place with same-length changes so every offset in the
 * archive stays valid. `on_small_tmpfs` runs an install in a forked child that sees a small tmpfs
 * over the games folder, so that running out of disk can be tested without root. The last test
 * reads archives made by outside tools from the folder named by `QV_TOOL_MADE_PACKAGES`.
 */
#include "apps/desktop/games/package_install.hpp"

#include "apps/desktop/archives/zip_records.hpp"
#include "apps/desktop/games/package_test_support.hpp"
#include "base/files.hpp"
#include "base/unique_fd.hpp"
#include "testing/zip_builder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <map>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvel::games {
namespace {

namespace fs = std::filesystem;
using test::game_package;
using test::make_zip;
using test::manifest_json;
using test::ZipEntry;

// Every path under `root`, relative, for comparing what an install left.
std::set<std::string> tree(fs::path const& root) {
    // Gives an empty set when `root` is missing, since the error-code constructor then yields an
    // iterator equal to `end`.
    std::set<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec))
        out.insert(fs::relative(it->path(), root).generic_string());
    return out;
}

class PackageInstall : public ::testing::Test {
  protected:
    // Writes the package beside the games folder and installs it as game "g" version "1.0.0".
    Result<Installed> install(std::string const& bytes, std::string const& version = "1.0.0") {
        // This also creates "box", the package's folder, because the games folder sits inside it.
        fs::create_directories(m_games);
        EXPECT_TRUE(write_file_atomic(m_package, bytes));
        // Every fixture install uses game id "g", so the expected folders are always under
        // `m_games / "g"`.
        return install_game_package(m_games, "g", version, m_package);
    }

    test::TempFolder m_root;
    fs::path const m_games = m_root.path() / "box" / "games";
    fs::path const m_package = m_root.path() / "box" / "pkg.zip";
};

TEST_F(PackageInstall, UnpacksEveryEntryIntoTheVersionFolderAndGivesTheRecord) {
    // Besides the manifest and start page that `game_package` adds, this covers a folder entry, a
    // name that climbs and comes back ("a/../b.txt" lands as "b.txt", with no "a" folder made) and
    // a backslash taken as a separator ("sub\\file.txt" lands as "sub/file.txt").
    auto const installed = install(game_package("g", "1.0.0",
                                                {{"dist/js/app.js", "js", std::nullopt},
                                                 {"empty/", "", std::nullopt},
                                                 {"a/../b.txt", "b", std::nullopt},
                                                 {"sub\\file.txt", "s", std::nullopt}},
                                                /*compress=*/true));
    ASSERT_TRUE(installed) << installed.error().message();
    // The record's version folder name equals the version itself.
    EXPECT_EQ(*installed, (Installed{"g", "1.0.0", "g", "dist/index.html", std::nullopt, "1.0.0", {}}));
    fs::path const v = m_games / "g" / "1.0.0";
    EXPECT_EQ(tree(v), (std::set<std::string>{"zelmar.manifest.json", "dist", "dist/index.html", "dist/js",
                                              "dist/js/app.js", "empty", "b.txt", "sub", "sub/file.txt"}));
    EXPECT_EQ(read_file(v / "dist/js/app.js").value(), "js");
    EXPECT_FALSE(fs::exists(m_games / "g" / UNPACKING_FOLDER));
    EXPECT_TRUE(fs::exists(m_package)) << "the package file belongs to the worker";
}

TEST_F(PackageInstall, HostileArchivesNeverWriteOutsideTheUnpackingFolder) {
    std::string const absolute = (m_root.path() / "abs-evil.txt").string();
    struct Case {
        char const* what;
        std::string bytes;
        std::optional<std::string> error; // none: installs, without the hostile entry
    };
    std::string const good_manifest = manifest_json("g", "1.0.0");
    std::string const page = "<p>";
    // A valid package for g 1.0.0 with the hostile entries added, so only those entries decide
    // whether the install succeeds.
    auto with = [&](std::vector<ZipEntry> extra) { return game_package("g", "1.0.0", std::move(extra)); };
    std::vector<Case> const cases{
        {"zip-slip",
         with({{"../../evil.txt", "x", std::nullopt}, {"dist/../../evil2.txt", "x", std::nullopt}}),
         std::nullopt},
        {"absolute", with({{absolute, "x", std::nullopt}}), std::nullopt},
        {"backslash climb", with({{"..\\..\\evil.txt", "x", std::nullopt}}), std::nullopt},
        {"drive letter", with({{"C:/evil.txt", "x", std::nullopt}, {"C:evil.txt", "x", std::nullopt}}),
         std::nullopt},
        {"symlink entry", with({{"dist/link", "/etc/passwd", S_IFLNK | 0777}}),
         "The package holds a link (dist/link), which Quorvel doesn't unpack. Ask the developer to publish "
         "it "
         "again."},
        {"manifest missing", make_zip({{"dist/index.html", page, std::nullopt}}),
         "The package has no zelmar.manifest.json."},
        {"manifest in a folder", make_zip({{"x/zelmar.manifest.json", good_manifest, std::nullopt}}),
         "The package has no zelmar.manifest.json."},
        {"manifest of another game", game_package("other", "1.0.0"),
         "The package is other 1.0.0, not g 1.0.0."},
        {"start page missing", make_zip({{"zelmar.manifest.json", good_manifest, std::nullopt}}),
         "The package has no dist/index.html."},
        {"not an archive", "just some bytes", "The download isn't a valid game package."},
        {"truncated", with({{"big.bin", std::string(4096, 'z'), std::nullopt}}).substr(0, 3000),
         "The download isn't a valid game package."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from nothing: the whole "box" tree and any file left at the absolute
        // path go before the next install.
        fs::remove_all(m_root.path() / "box");
        fs::remove(absolute);
        auto const installed = install(c.bytes);
        if (c.error) {
            ASSERT_FALSE(installed);
            EXPECT_EQ(installed.error().message(), *c.error);
            // A failed install never leaves a version folder, whichever step refused the package.
            EXPECT_FALSE(fs::exists(m_games / "g" / "1.0.0"));
        } else {
            ASSERT_TRUE(installed) << installed.error().message();
            // The installing cases must hold exactly the manifest and start page, so every hostile
            // entry was passed over rather than placed somewhere inside.
            EXPECT_EQ(tree(m_games / "g" / "1.0.0"),
                      (std::set<std::string>{"zelmar.manifest.json", "dist", "dist/index.html"}));
        }
        EXPECT_FALSE(fs::exists(m_games / "g" / UNPACKING_FOLDER));
        // Nothing landed beside the games folder, above it, or at the absolute path.
        EXPECT_EQ(tree(m_root.path()).count("box/evil.txt") + tree(m_root.path()).count("evil.txt") +
                      tree(m_root.path()).count("box/games/evil2.txt"),
                  0u);
        EXPECT_FALSE(fs::exists(absolute));
        EXPECT_EQ(tree(m_games / "g").count("evil.txt"), 0u);
    }
}

TEST_F(PackageInstall, ADamagedEntryFailsItsCheckAndLeavesNoUnpackingFolder) {
    std::string bytes = game_package("g", "1.0.0", {{"data/level.bin", "LEVELDATA-LEVELDATA", std::nullopt}});
    auto const at = bytes.find("LEVELDATA-LEVELDATA");
    ASSERT_NE(at, std::string::npos);
    // The entry is stored uncompressed, so its text appears as is in the bytes, and one changed
    // byte fails only that entry's CRC check.
    bytes[at] = 'X'; // stored uncompressed: the CRC no longer matches
    auto const installed = install(bytes);
    ASSERT_FALSE(installed);
    EXPECT_EQ(
        installed.error().message(),
        "The package is damaged (data/level.bin failed its check). Ask the developer to publish it again.");
    // A damaged entry is an invalid-data failure, so the unpacking folder is removed, unlike a
    // failed create.
    EXPECT_FALSE(fs::exists(m_games / "g" / UNPACKING_FOLDER));
    EXPECT_FALSE(fs::exists(m_games / "g" / "1.0.0"));
}

TEST_F(PackageInstall, ArchiveModesNeverReachTheFiles) {
    // 06755 carries set-user-id, set-group-id and executable bits; the install rules give every
    // file 0644, so none of them may survive.
    auto const installed = install(game_package("g", "1.0.0", {{"dist/tool", "#!/bin/sh", S_IFREG | 06755}}));
    ASSERT_TRUE(installed) << installed.error().message();
    struct stat info {};
    ASSERT_EQ(::stat((m_games / "g/1.0.0/dist/tool").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & (S_ISUID | S_ISGID | S_IXUSR | S_IXGRP | S_IXOTH), 0u);
}

// The archive's bytes with every `from` (in the local headers and the directory alike, or in the directory
// only) turned into `to`, a name of the same length.
std::string renamed(std::string bytes, std::string const& from, std::string const& to, bool directory_only) {
    // The central directory header's signature; a file name in that header starts right after its
    // 46-byte fixed part, which is how a name in the directory is told from one in a local header.
    std::string const central("PK\x01\x02", 4);
    // Searching from `at + 1` goes on after each replacement, so every occurrence is handled,
    // including those in both the local headers and the directory.
    for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1)) {
        if (directory_only && (at < 46 || bytes.compare(at - 46, 4, central) != 0))
            continue;
        bytes.replace(at, from.size(), to);
    }
    return bytes;
}

// Same-length renames let two entries share a name without moving any offset, and a rename of the
// directory copy only makes its name disagree with the local header.
TEST_F(PackageInstall, ARepeatedEntryNameReplacesTheEarlierFileAndOtherInconsistenciesAreStillRefused) {
    struct Case {
        char const* what;
        std::string bytes;
        std::optional<std::string> error;         // none: installs
        std::map<std::string, std::string> files; // what the version folder then holds
    };
    std::string const manifest = manifest_json("g", "1.0.0");
    std::string const page = "<p>";
    // In the second case the first entry is renamed to the manifest's name, so the archive holds g
    // 0.1.0's manifest first and g 1.0.0's later; the install succeeds as 1.0.0 only if the later
    // one is the one read.
    Case const cases[] = {
        {"a file named twice",
         renamed(game_package(
                     "g", "1.0.0",
                     {{"dist/dup-a.txt", "first", std::nullopt}, {"dist/dup-b.txt", "later", std::nullopt}}),
                 "dist/dup-b.txt", "dist/dup-a.txt", false),
         std::nullopt,
         {{"dist/dup-a.txt", "later"}}},
        {"the manifest named twice: the later one is read and kept",
         renamed(make_zip({{"zelmar.manifest.jsoX", manifest_json("g", "0.1.0"), std::nullopt},
                           {"zelmar.manifest.json", manifest, std::nullopt},
                           {"dist/index.html", page, std::nullopt}}),
                 "zelmar.manifest.jsoX", "zelmar.manifest.json", false),
         std::nullopt,
         {{"zelmar.manifest.json", manifest}, {"dist/index.html", page}}},
        {"a name that differs between an entry and the directory",
         renamed(game_package("g", "1.0.0", {{"dist/one.txt", "1", std::nullopt}}), "dist/one.txt",
                 "dist/two.txt", true),
         "The download isn't a valid game package.",
         {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_games);
        auto const installed = install(c.bytes);
        if (c.error) {
            ASSERT_FALSE(installed);
            EXPECT_EQ(installed.error().message(), *c.error);
            // Not even the game's folder exists, so the mismatch is refused before
            // `prepare_unpacking_dir` creates "g/.unpacking" (that cleanup removes only
            // ".unpacking").
            EXPECT_FALSE(fs::exists(m_games / "g"));
            continue;
        }
        ASSERT_TRUE(installed) << installed.error().message();
        fs::path const v = m_games / "g" / "1.0.0";
        for (auto const& [name, text] : c.files)
            EXPECT_EQ(read_file(v / name).value_or("<missing>"), text) << name;
    }
}

// Large stored entries are copied several at once; what is left, and which damaged entry is named, are as if
// they were copied one after the other.
TEST_F(PackageInstall, LargeEntriesCopiedAtOnceLeaveWhatTheArchivesOrderSays) {
    // 2u << 20 is 2 MiB and 3u << 20 is 3 MiB, large enough to be copied several at once, while
    // `small` is 100 bytes.
    std::string const big_a(2u << 20, 'a'), big_b(2u << 20, 'b'), big_c(3u << 20, 'c'), small(100, 's');
    // The stored bytes of the entry holding `run` changed, so that its CRC-32 fails.
    auto const damaged = [](std::string bytes, char run) {
        // A run of 64 of the same character is found only inside the entry made of that character,
        // so the change hits one chosen entry; offset 10 keeps it clear of the run's start.
        auto const at = bytes.find(std::string(64, run));
        EXPECT_NE(at, std::string::npos);
        bytes[at + 10] = '!';
        return bytes;
    };
    // The entry "dist/dup-b.bin" is renamed to "dist/dup-a.bin", so one name appears twice with a
    // 2 MiB entry between the two copies, and the later copy must win.
    auto const twice = [](std::string const& first, std::string const& later) {
        return renamed(game_package("g", "1.0.0",
                                    {{"dist/dup-a.bin", first, std::nullopt},
                                     {"dist/other.bin", std::string(2u << 20, 'o'), std::nullopt},
                                     {"dist/dup-b.bin", later, std::nullopt}}),
                       "dist/dup-b.bin", "dist/dup-a.bin", false);
    };
    auto const three = game_package("g", "1.0.0",
                                    {{"dist/a.bin", big_a, std::nullopt},
                                     {"dist/b.bin", big_b, std::nullopt},
                                     {"dist/small.txt", small, std::nullopt},
                                     {"dist/c.bin", big_c, std::nullopt}});
    struct Case {
        char const* what;
        std::string bytes;
        std::optional<std::string> damaged; // the file the error names; none: installs
        std::map<std::string, std::string> files;
    };
    // In each damaged case the expected name is the damaged entry that comes first in archive
    // order (a before c, b before small, small before c), whatever size it has.
    Case const cases[] = {
        {"a large file named twice", twice(big_a, big_b), std::nullopt, {{"dist/dup-a.bin", big_b}}},
        {"a large file, then a small one of its name",
         twice(big_a, "small"),
         std::nullopt,
         {{"dist/dup-a.bin", "small"}}},
        {"a small file, then a large one of its name",
         twice("small", big_b),
         std::nullopt,
         {{"dist/dup-a.bin", big_b}}},
        {"large and small files",
         three,
         std::nullopt,
         {{"dist/a.bin", big_a}, {"dist/b.bin", big_b}, {"dist/small.txt", small}, {"dist/c.bin", big_c}}},
        {"two damaged large files", damaged(damaged(three, 'a'), 'c'), "dist/a.bin", {}},
        {"a damaged large file before a damaged small one",
         damaged(damaged(three, 'b'), 's'),
         "dist/b.bin",
         {}},
        {"a damaged small file before a damaged large one",
         damaged(damaged(three, 's'), 'c'),
         "dist/small.txt",
         {}},
        {"a damaged large file after good ones", damaged(three, 'c'), "dist/c.bin", {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_games);
        auto const installed = install(c.bytes);
        if (c.damaged) {
            ASSERT_FALSE(installed);
            EXPECT_EQ(installed.error().message(),
                      "The package is damaged (" + *c.damaged +
                          " failed its check). Ask the developer to publish it again.");
            // Damage in any entry, large or small, removes the unpacking folder and leaves no
            // version folder.
            EXPECT_FALSE(fs::exists(m_games / "g" / UNPACKING_FOLDER));
            EXPECT_FALSE(fs::exists(m_games / "g" / "1.0.0"));
            continue;
        }
        ASSERT_TRUE(installed) << installed.error().message();
        for (auto const& [name, bytes] : c.files)
            EXPECT_TRUE(read_file(m_games / "g" / "1.0.0" / name).value_or("<missing>") == bytes) << name;
    }
}

// Runs `body` in a child process with a mount namespace of its own, where `where` is a fresh tmpfs mounted
// with `options`: a small disk that only the child sees. Gives what the body answered, or none when this
// system lets no unprivileged process have such a namespace.
std::optional<std::string> on_small_tmpfs(fs::path const& where, std::string const& options,
                                          std::function<std::string()> const& body) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return "pipe: " + errno_text(errno);
    // The real ids are read before the fork, because inside the new user namespace they would read
    // as unmapped.
    uid_t const uid = ::getuid();
    gid_t const gid = ::getgid();
    pid_t const pid = ::fork();
    // The child: once it is in namespaces of its own the tmpfs hides the real games folder only
    // from itself, and it reports through the pipe.
    if (pid == 0) {
        ::close(pipe_fds[0]);
        std::string answer;
        int status = 0;
        // Exit status 3 is the child's signal that the namespace or the mount could not be had,
        // which the parent turns into `std::nullopt`.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            status = 3;
        } else {
            auto const put = [](char const* file, std::string const& text) {
                UniqueFd fd(::open(file, O_WRONLY | O_CLOEXEC));
                return fd.get() >= 0 && write_all(fd.get(), text);
            };
            // "deny" must be written to setgroups before an unprivileged process may write its
            // gid_map; each map makes the real user root inside, which lets it mount.
            bool const mapped = put("/proc/self/setgroups", "deny") &&
                                put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
                                put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
            // Making every mount private first keeps the tmpfs from spreading back to the parent's
            // namespace.
            if (!mapped || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("none", where.c_str(), "tmpfs", 0, options.c_str()) != 0)
                status = 3;
            else
                answer = body();
        }
        (void)write_all(pipe_fds[1], answer);
        ::_exit(status);
    }
    ::close(pipe_fds[1]);
    std::string answer;
    char buffer[4096];
    // The parent closed its own write end first, so this loop ends at end-of-file once the child
    // has exited.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    // If the fork failed (`pid < 0`) no child wrote anything, and this reports it.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return "the child was lost";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3)
        return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child ended with status " + std::to_string(status);
    return answer;
}

TEST_F(PackageInstall, ADiskShortOfBlocksOrInodesIsToldApartBeforeWritingAndAFailedCreateLeavesNothing) {
    std::string const no_room = "This computer couldn't unpack the game: No space left on device";
    // Each file holds one byte, but on disk it takes a whole block and an inode, which is what the
    // cases count.
    auto const tiny_files = [](std::string const& folder, int count) {
        std::vector<ZipEntry> entries;
        for (int i = 0; i < count; ++i)
            entries.push_back({folder + "/f" + std::to_string(i), "x", std::nullopt});
        return entries;
    };
    using Probe = std::function<std::optional<archives::DiskRoom>()>; // null: the disk's own figures
    struct Case {
        char const* what;
        std::string mount_options;
        std::vector<ZipEntry> extra;
        Probe probe;
        std::string answer;
    };
    // The expected answers carry no "unpacking folder left" suffix, so each refused case must
    // leave no unpacking folder behind.
    Case const cases[] = {
        // 300 bytes declared, but 300 blocks of 4 KiB where 256 are free (on a disk that tells so, since
        // the tmpfs itself would only fail at the first write past its room).
        {"one block per file", "size=16m,nr_inodes=10000", tiny_files("a", 300),
         [] { return std::optional<archives::DiskRoom>(archives::DiskRoom(1024 * 1024, 4096, 10000)); },
         no_room},
        {"the inodes the files and folders need", "size=16m,nr_inodes=24", tiny_files("b", 30), nullptr,
         no_room},
        // Blocks to spare and inodes too, on the disk itself, but the probe counts fewer than the 34 files
        // and folders: refused before the first create, which would have succeeded.
        {"enough blocks but too few inodes", "size=16m,nr_inodes=10000", tiny_files("e", 30),
         [] { return std::optional<archives::DiskRoom>(archives::DiskRoom(16 * 1024 * 1024, 4096, 32)); },
         no_room},
        // The room not learnt up front: the create of a file meets the disk out of inodes.
        {"a create on a disk out of inodes", "size=16m,nr_inodes=24", tiny_files("c", 30),
         [] { return std::optional<archives::DiskRoom>(); }, no_room},
        {"enough of both", "size=2m,nr_inodes=64", tiny_files("d", 30), nullptr, "installed"},
    };
    // The games folder must exist as the mount point; the tmpfs then hides its contents from the
    // child.
    fs::create_directories(m_games);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // The package sits in "box", outside the mounted games folder, so the child still sees it.
        ASSERT_TRUE(write_file_atomic(m_package, game_package("g", "1.0.0", c.extra)));
        auto const answer = on_small_tmpfs(m_games, c.mount_options, [&]() -> std::string {
            // The probe is set only inside the child, so the parent's probe never changes and a
            // case with no probe gets the disk's own figures.
            if (c.probe)
                archives::set_free_space_probe_for_testing([&c](fs::path const&) { return c.probe(); });
            auto const installed = install_game_package(m_games, "g", "1.0.0", m_package);
            if (installed)
                return "installed";
            std::error_code ec;
            bool const left = fs::exists(m_games / "g" / UNPACKING_FOLDER, ec);
            return installed.error().message() + (left ? ", unpacking folder left" : "");
        });
        // When no namespace can be had, the whole test is skipped at the first case.
        if (!answer)
            GTEST_SKIP() << "this system gives no unprivileged process a mount namespace of its own";
        EXPECT_EQ(*answer, c.answer);
    }
}

TEST_F(PackageInstall, AReinstallReplacesTheVersionFolderWholeAndKeepsOtherVersions) {
    // A stale folder of the same version, with a file in it, and another version that must stay
    // untouched.
    fs::create_directories(m_games / "g" / "1.0.0" / "stale");
    ASSERT_TRUE(write_file_atomic(m_games / "g" / "1.0.0" / "stale" / "old.txt", "old"));
    fs::create_directories(m_games / "g" / "0.9.0");
    auto const installed = install(game_package("g", "1.0.0"));
    ASSERT_TRUE(installed) << installed.error().message();
    // The stale file is gone and no unpacking or replaced folder remains, so the old version
    // folder was replaced whole and then removed.
    EXPECT_EQ(tree(m_games / "g"), (std::set<std::string>{"0.9.0", "1.0.0", "1.0.0/zelmar.manifest.json",
                                                          "1.0.0/dist", "1.0.0/dist/index.html"}));
}

// A damage only the reader's own check of the local headers shows, in the last entry: nothing is written.
TEST_F(PackageInstall, ALocalHeaderThatDisagreesWithTheDirectoryInTheLastEntryIsRefusedBeforeAnyWrite) {
    std::string bytes = game_package("g", "1.0.0",
                                     {{"data/a.txt", "a", std::nullopt},
                                      {"data/b.txt", "b", std::nullopt},
                                      {"data/last.txt", "last", std::nullopt}});
    auto const local = bytes.find("data/last.txt");
    ASSERT_NE(local, std::string::npos);
    // Local headers come before the directory, so the first match is the local header's name,
    // checked to follow the 30-byte fixed part of a local header.
    ASSERT_EQ(bytes.compare(local - 30, 4, std::string("PK\x03\x04", 4)), 0) << "the local header's name";
    // Index 5 is the 'l' of "last.txt"; changing only the local copy to "data/Last.txt" leaves a
    // name of the same length that disagrees with the directory.
    bytes[local + 5] = 'L';
    auto const installed = install(bytes);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(), "The download isn't a valid game package.");
    // No game folder at all, so the disagreement was found before the unpacking folder was made,
    // even though the entry is the last one.
    EXPECT_FALSE(fs::exists(m_games / "g"));
}

// The archive's end record replaced by the ZIP64 end record, its locator and an end record that sends the
// reader to them, as a package past 4 GiB has them.
std::string with_zip64_end(std::string bytes) {
    using namespace archives::zip_records;
    std::string_view const end = std::string_view(bytes).substr(bytes.size() - END_RECORD_LENGTH);
    // The end record is taken as the last bytes of the archive, which holds only when the archive
    // has no comment.
    EXPECT_EQ(u32(end, 0), END_RECORD_SIGNATURE) << "an archive without a comment";
    // Per the ZIP end record: offset 10 holds the total entry count, 12 the directory's size and
    // 16 its offset, all widened for the new records.
    std::uint64_t const size = u32(end, 12), offset = u32(end, 16), count = u16(end, 10);
    bytes.resize(bytes.size() - END_RECORD_LENGTH);
    return bytes + testing::directory_end_records(offset, size, count, true);
}

TEST_F(PackageInstall, APackageWithZip64EndRecordsInstalls) {
    auto const installed = install(with_zip64_end(
        game_package("g", "1.0.0", {{"data/a.txt", "a", std::nullopt}, {"data/b.txt", "b", std::nullopt}})));
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(read_file(m_games / "g/1.0.0/data/b.txt").value_or("<missing>"), "b");
}

// The manifest found by the name the archive gives it (its Unicode path block), which is the name it is
// unpacked under, and found in no other entry.
TEST_F(PackageInstall, TheManifestIsTheEntryOfTheNameTheArchiveGivesIt) {
    using testing::RawZipEntry;
    std::string const manifest = manifest_json("g", "1.0.0");
    // The first entry's stored name is "manifest.tmp", but its Unicode path block names it
    // "zelmar.manifest.json"; the third entry's name differs from the manifest's only in the case
    // of its last letter and holds another game's manifest.
    auto const installed = install(
        testing::raw_zip({RawZipEntry{"manifest.tmp",
                                      manifest,
                                      testing::unicode_path_extra("manifest.tmp", "zelmar.manifest.json"),
                                      {},
                                      {}},
                          RawZipEntry{"dist/index.html", "<p>", {}, {}, {}},
                          RawZipEntry{"zelmar.manifest.jsoN", manifest_json("other", "1.0.0"), {}, {}, {}}}));
    // Success as game g shows that the manifest read was the entry named by its Unicode path, not
    // the one of nearly the same name.
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(read_file(m_games / "g/1.0.0/zelmar.manifest.json").value_or("<missing>"), manifest);
    // The entry is unpacked under the name from its Unicode path block only, so its stored name
    // never reaches the disk.
    EXPECT_FALSE(fs::exists(m_games / "g/1.0.0/manifest.tmp"));
}

// What Info-ZIP's zip makes (through a pipe, with -fz, bzip2, with bytes after it, behind a stub whose
// offsets were never adjusted) and what Python's zipfile makes through a pipe installs, every file whole.
TEST_F(PackageInstall, PackagesThatToolsMakeInstallWhole) {
    for (char const* name :
         {"zip-streamed", "zip-fz", "zip-bzip2", "zip-trailing", "zip-stub", "python-zip64-streamed"}) {
        SCOPED_TRACE(name);
        auto const kept = read_file(fs::path(QV_TOOL_MADE_PACKAGES) / name);
        ASSERT_TRUE(kept);
        fs::remove_all(m_games);
        fs::create_directories(m_games);
        // The fuzz input's first byte says the archive follows as it stands.
        ASSERT_TRUE(write_file_atomic(m_package, kept->substr(1)));
        // These packages were made for game "star-jumper" at version "1.2.0", so this calls the
        // installer directly instead of using the fixture's "g" install.
        auto const installed = install_game_package(m_games, "star-jumper", "1.2.0", m_package);
        ASSERT_TRUE(installed) << installed.error().message();
        fs::path const v = m_games / "star-jumper" / "1.2.0";
        EXPECT_EQ(tree(v), (std::set<std::string>{"zelmar.manifest.json", "dist", "dist/index.html"}));
        EXPECT_EQ(read_file(v / "zelmar.manifest.json").value_or(""),
                  R"({"id":"star-jumper","version":"1.2.0"})");
        EXPECT_EQ(read_file(v / "dist/index.html").value_or(""), "<h1>star jumper</h1>\n");
    }
}

} // namespace
} // namespace quorvel::games
