/*
 * Installs in-memory ZIP archives as component "orx" and checks the component's folder afterwards:
 * its tree, the files' contents and their mode bits. Each `Unpacking` case writes the archive to
 * ".download.zip" inside the component's folder, calls `install_component`, and, when it is
 * refused, checks that "current" is left as `install_previous` made it. The parameter sets how
 * many directory records the archive reader takes per slice, so every case runs three times. The
 * free-space probe and the slice size are test settings outside the fixture, so each test puts
 * them back once it is done with them.
 */
#include "apps/desktop/components/unpack.hpp"

#include "apps/desktop/archives/safe_unpack.hpp"
#include "apps/desktop/components/components_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>

namespace quorvel::components {
namespace {

namespace fs = std::filesystem;
using test::component_zip;
using test::meta_json;
using test::tree;
using testing::ZipEntry;

// Each case runs on the archive read whole, and read one or three directory records at a time.
class Unpacking : public ::testing::TestWithParam<std::size_t> {
  protected:
    // The slice size goes back to 0 after every case, so tests outside this suite read archives
    // whole.
    void SetUp() override { archives::set_archive_slice_entries_for_testing(GetParam()); }
    void TearDown() override { archives::set_archive_slice_entries_for_testing(0); }

    // The root is made first because the archive itself lives inside it. With no argument, the
    // version matches what `meta_json()` describes, as the first-installation case's success
    // shows.
    Result<void> install(std::string const& bytes, std::string const& version = "1.3.0") {
        fs::create_directories(m_root);
        testing::write_test_file(m_archive, bytes);
        return install_component(m_root, "orx", version, m_archive);
    }
    // A 1.2.0 "current" with a marker file: "marker.txt" reading "old" proves the installed
    // version survived, and its absence proves it was replaced.
    void install_previous() {
        testing::write_test_file(m_root / "current" / "component.json", meta_json("1.2.0"));
        testing::write_test_file(m_root / "current" / "marker.txt", "old");
    }

    testing::TempDir m_dir;
    fs::path const m_root = m_dir.path() / "components" / "orx";
    // The archive sits inside the root, which is why every expected tree lists ".download.zip":
    // the installation leaves it for the caller.
    fs::path const m_archive = m_root / ".download.zip";
};

// Stale ".unpacking" and ".old" folders must not survive a successful install. The entries cover a
// set-id program, a bare folder entry, a name that climbs and comes back ("a/../b.txt" lands as
// "b.txt"), and four names that must be passed over: a climbing one, an absolute one, a
// drive-letter one and a UNC-style one.
TEST_P(Unpacking, ReplacesTheInstalledVersionAndClearsLeftovers) {
    install_previous();
    testing::write_test_file(m_root / ".unpacking" / "stale.txt", "stale");
    testing::write_test_file(m_root / ".old" / "stale.txt", "stale");
    auto const done = install(
        component_zip(meta_json("1.3.0", R"(,"plugin":2)"), {{"bin/bun", "#!", S_IFREG | 04755},
                                                             {"docs/", "", std::nullopt},
                                                             {"a/../b.txt", "b", std::nullopt},
                                                             {"../evil.txt", "x", std::nullopt},
                                                             {"/abs.txt", "x", std::nullopt},
                                                             {"C:/drive.txt", "x", std::nullopt},
                                                             {"\\\\server\\share.txt", "x", std::nullopt}}));
    ASSERT_TRUE(done) << done.error().message();
    // The runtime and launcher files come from `component_zip` itself. The old "marker.txt" is
    // gone with the old version, and there is no ".old" or ".unpacking".
    EXPECT_EQ(tree(m_root),
              (std::set<std::string>{".download.zip", "current", "current/component.json", "current/runtime",
                                     "current/runtime/editor-core", "current/runtime/editor-core/src",
                                     "current/runtime/editor-core/src/cli.ts", "current/launcher",
                                     "current/launcher/index.html", "current/bin", "current/bin/bun",
                                     "current/docs", "current/b.txt"}));
    // Counted over the whole temporary folder, so an escape above the component's folder would
    // also show up here.
    EXPECT_EQ(tree(m_dir.path()).count("evil.txt"), 0u);
    EXPECT_EQ(read_file(m_root / "current" / "component.json").value(), meta_json("1.3.0", R"(,"plugin":2)"));
    struct stat st {};
    ASSERT_EQ(::stat((m_root / "current" / "bin" / "bun").c_str(), &st), 0);
    // 04755 masked with 07777 must read 0755: the set-id bit dropped, the execute bits kept.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "runnable, without the set-id bit";
    ASSERT_EQ(::stat((m_root / "current" / "launcher" / "index.html").c_str(), &st), 0);
    // An entry with no mode of its own gets no execute bit at all.
    EXPECT_EQ(st.st_mode & 0111, 0u);
}

TEST_P(Unpacking, FirstInstallationLeavesNoOldFolder) {
    auto const done = install(component_zip(meta_json()));
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_TRUE(fs::is_regular_file(m_root / "current" / "launcher" / "index.html"));
    EXPECT_FALSE(fs::exists(m_root / ".old"));
    EXPECT_FALSE(fs::exists(m_root / ".unpacking"));
}

// Each refusal starts from a fresh root holding the previous version. The tree must then be
// exactly that version plus the archive: no ".unpacking" or ".old" is left behind. A
// component.json inside a folder doesn't count, and neither does a folder entry at the launcher's
// path. A record padded with spaces past 1 MiB is refused on size alone.
TEST_P(Unpacking, RefusalsLeaveTheInstalledVersionAlone) {
    std::string const cli = "runtime/editor-core/src/cli.ts";
    std::string const page = "launcher/index.html";
    struct Case {
        char const* name;
        std::string archive;
        std::string message;
    };
    Case const CASES[] = {
        {"not an archive", "PK but not really", "The download isn't a valid component."},
        {"record only in a folder",
         testing::make_zip({{"orx/component.json", meta_json(), std::nullopt},
                            {cli, "c", std::nullopt},
                            {page, "p", std::nullopt}}),
         "The component has no component.json."},
        {"record unreadable", component_zip(R"({"id":"orx","version":"1.3.0"})"),
         "Its component.json can't be read: missing field `target`"},
        {"another target", component_zip(R"({"id":"orx","version":"1.3.0","target":"aarch64-apple-darwin"})"),
         "The download is orx 1.3.0 for aarch64-apple-darwin, not orx 1.3.0 for x86_64-unknown-linux-gnu."},
        {"another version", component_zip(meta_json("1.4.0")),
         "The download is orx 1.4.0 for x86_64-unknown-linux-gnu, not orx 1.3.0 for "
         "x86_64-unknown-linux-gnu."},
        {"plug-in too new", component_zip(meta_json("1.3.0", R"(,"plugin":3)")),
         "orx 1.3.0 needs a newer Quorvel. Update Quorvel, then install it again."},
        {"no runtime",
         testing::make_zip({{"component.json", meta_json(), std::nullopt}, {page, "p", std::nullopt}}),
         "The component is missing its runtime or launcher."},
        {"launcher is a folder",
         testing::make_zip({{"component.json", meta_json(), std::nullopt},
                            {cli, "c", std::nullopt},
                            {page + "/", "", std::nullopt}}),
         "The component is missing its runtime or launcher."},
        {"a link", component_zip(meta_json(), {{"bin/escape", "/etc/passwd", S_IFLNK | 0777}}),
         "The component holds a link (bin/escape), which Quorvel doesn't unpack."},
        // Valid but for its size: a record is read only up to 1 MiB.
        {"record over 1 MiB", component_zip(meta_json() + std::string(1024 * 1024, ' ')),
         "Its component.json can't be read: it is larger than 1 MiB"},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_root);
        install_previous();
        auto const done = install(c.archive);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), c.message);
        EXPECT_EQ(tree(m_root), (std::set<std::string>{".download.zip", "current", "current/component.json",
                                                       "current/marker.txt"}));
    }
}

// The entries are stored, not deflated, so big.bin's bytes appear verbatim in the archive and can
// be altered in place.
TEST_P(Unpacking, DamagedEntryFailsWithTheReadersText) {
    install_previous();
    std::string zip = testing::make_zip({{"component.json", meta_json(), std::nullopt},
                                         {"runtime/editor-core/src/cli.ts", "c", std::nullopt},
                                         {"launcher/index.html", "p", std::nullopt},
                                         {"big.bin", std::string(4096, 'q'), std::nullopt}},
                                        testing::ZipCompression::Store);
    // The stored bytes of the entry are changed, so its checksum fails on the last read.
    auto const at = zip.find(std::string(64, 'q'));
    // A run of 64 'q' bytes is found inside big.bin's stored data, and one byte in it is changed.
    // The error text is the archive reader's own, passed through unchanged.
    ASSERT_NE(at, std::string::npos);
    zip[at + 10] = 'r';
    auto const done = install(zip);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "CRC error");
    EXPECT_EQ(read_file(m_root / "current" / "marker.txt").value(), "old");
    EXPECT_FALSE(fs::exists(m_root / ".unpacking"));
}

// Too few bytes, or blocks to spare but fewer inodes than the files and folders need: refused before any file
// is made.
TEST_P(Unpacking, TooLittleRoomWritesNothing) {
    // Three inodes are fewer than the files alone need here (component.json, cli.ts, index.html
    // and big.bin), before any folder is counted.
    struct Case {
        char const* what;
        archives::DiskRoom room;
    };
    Case const cases[] = {
        {"too few bytes", archives::DiskRoom(1000)},
        {"enough blocks but too few inodes", archives::DiskRoom(1024 * 1024 * 1024, 4096, 3)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        install_previous();
        // The probe answers the case's room for any path. It is reset before the assertions, so a
        // failing case doesn't leave it set for later tests.
        archives::set_free_space_probe_for_testing([&c](fs::path const&) { return std::optional(c.room); });
        auto const done =
            install(component_zip(meta_json(), {{"big.bin", std::string(2000, 'b'), std::nullopt}}));
        archives::set_free_space_probe_for_testing(nullptr);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), "No space left on device");
        EXPECT_EQ(read_file(m_root / "current" / "marker.txt").value(), "old");
        EXPECT_FALSE(fs::exists(m_root / ".unpacking"));
    }
}

// The room is weighed against all the entries together: two that each fit alone don't fit side by side.
TEST_P(Unpacking, TheRoomMustHoldEveryEntryTogether) {
    // 64 KiB fits in 100 KiB, but two such entries need 128 KiB, so only the second install is
    // refused. `install_previous` runs again because the first install replaced the marker.
    std::uint64_t const room = 100 * 1024;
    std::string const part(64 * 1024, 'p');
    archives::set_free_space_probe_for_testing([room](fs::path const&) { return std::optional(room); });
    install_previous();
    auto const one = install(component_zip(meta_json(), {{"one.bin", part, std::nullopt}}));
    EXPECT_TRUE(one) << one.error().message();
    install_previous();
    auto const two = install(
        component_zip(meta_json(), {{"one.bin", part, std::nullopt}, {"two.bin", part, std::nullopt}}));
    archives::set_free_space_probe_for_testing(nullptr);
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().message(), "No space left on device");
    EXPECT_EQ(read_file(m_root / "current" / "marker.txt").value(), "old");
    EXPECT_FALSE(fs::exists(m_root / ".unpacking"));
}

// The helper isn't used, so neither the root nor the archive exists; the system's text for the
// missing file comes back as the error.
TEST_P(Unpacking, MissingArchiveFailsWithTheSystemsText) {
    auto const done = install_component(m_root, "orx", "1.3.0", m_root / "nothing.zip");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "No such file or directory");
}

// An unpack asked to stop (the program is closing) ends where it is asked: between entries, or between the
// chunks of a large entry, stored or compressed. It fails as stopped, deletes ".unpacking" and leaves the
// installed version as it was.
TEST_P(Unpacking, AStopBetweenEntriesOrChunksEndsTheUnpackAndLeavesNothing) {
    // Forty small entries give many between-entry asks; one 3 MiB entry gives many between-chunk
    // asks, stored or deflated.
    std::vector<ZipEntry> many;
    for (int i = 0; i < 40; ++i)
        many.push_back({"data/" + std::to_string(i) + ".bin", "entry " + std::to_string(i), std::nullopt});
    std::vector<ZipEntry> const large{
        {"data/large.bin", testing::pattern_bytes(0, 3 * 1024 * 1024), std::nullopt}};
    struct Case {
        char const* name;
        std::vector<ZipEntry> entries;
        testing::ZipCompression compression;
        int asks_before_stop; // the unpack is told to stop from this ask on
    };
    Case const cases[] = {
        // Past the three files every component holds, a few asks an entry.
        {"among many entries", many, testing::ZipCompression::Deflate, 20},
        {"inside a compressed entry", large, testing::ZipCompression::Deflate, 12},
        {"inside a stored entry", large, testing::ZipCompression::Store, 12},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        install_previous();
        fs::create_directories(m_root);
        std::vector<ZipEntry> entries{{"component.json", meta_json(), std::nullopt},
                                      {"runtime/editor-core/src/cli.ts", "cli", std::nullopt},
                                      {"launcher/index.html", "<p>launcher</p>", std::nullopt}};
        entries.insert(entries.end(), c.entries.begin(), c.entries.end());
        testing::write_test_file(m_archive, testing::make_zip(entries, c.compression));
        // The stop callback returns true from ask `asks_before_stop + 1` on. For example, with 20
        // the 21st ask stops the unpack, and `asks` must end at exactly 21, proving nothing asked
        // again after the stop.
        std::atomic<int> asks = 0;
        auto const done =
            install_component(m_root, "orx", "1.3.0", m_archive, [&] { return ++asks > c.asks_before_stop; });
        ASSERT_FALSE(done) << "the unpack ran to its end";
        EXPECT_EQ(done.error().message(), archives::UNPACK_STOPPED);
        EXPECT_FALSE(fs::exists(m_root / ".unpacking"));
        EXPECT_EQ(read_file(m_root / "current" / "marker.txt").value(), "old");
        EXPECT_EQ(asks, c.asks_before_stop + 1) << "the unpack went on after it was told to stop";
    }
}

// What an interrupted installation or download left goes, and an ".old" that is all there is of the
// component goes back in place.
TEST(InstallLeftovers, AreClearedAndALoneOldVersionGoesBack) {
    // First case: with "current" present, every leftover is deleted. Second case: a lone ".old"
    // holding component.json becomes "current", and ".unpacking" still goes. Third case: an ".old"
    // without component.json is deleted, leaving the folder empty.
    struct Case {
        char const* name;
        std::vector<std::string> files; // relative to the component's folder
        std::set<std::string> left;
    };
    Case const cases[] = {
        {"beside the installed version",
         {"current/component.json", ".unpacking/a/b.txt", ".download.zip", ".old/component.json"},
         {"current", "current/component.json"}},
        {"between the two renames",
         {".old/component.json", ".unpacking/x"},
         {"current", "current/component.json"}},
        {"an old folder that isn't a component", {".old/x.txt", ".download.zip"}, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        for (auto const& file : c.files)
            testing::write_test_file(dir.path() / file, "x");
        // The files just written made the folder, so `try_hold` succeeds. A second hold fails even
        // from this same process while `held` lives. The clearing then runs under that lock, as
        // `clear_install_leftovers` requires.
        auto const held = try_hold_component_folder(dir.path());
        ASSERT_TRUE(held);
        EXPECT_FALSE(try_hold_component_folder(dir.path())) << "the folder was held twice";
        clear_install_leftovers(dir.path());
        EXPECT_EQ(tree(dir.path()), c.left);
    }
}

// The parameter 0 names the run "Whole", and 1 and 3 name it "SlicesOf1" and "SlicesOf3".
INSTANTIATE_TEST_SUITE_P(WholeOrSliced, Unpacking, ::testing::Values(0, 1, 3),
                         [](::testing::TestParamInfo<std::size_t> const& case_info) {
                             return case_info.param == 0 ? std::string("Whole")
                                                         : "SlicesOf" + std::to_string(case_info.param);
                         });

} // namespace
} // namespace quorvel::components
