/*
 * Checks the storage helpers on fixed lists, and the three storage commands through the test
 * application with fake disk and opener services. The disk cases cover matching by whole parts, a
 * later disk mounted over the root, trailing slashes and relative paths. The command tests build
 * real folders under the test directory and compare the JSON answers.
 */
#include "apps/desktop/app/storage_commands.hpp"

#include "apps/desktop/app/app_state.hpp"
#include "apps/desktop/app/app_test_fixture.hpp"
#include "apps/desktop/games/games.hpp"

namespace quorvel::app {
namespace {

TEST(DiskForPath, TakesTheDeepestMountAbovePath) {
    // The two numbers, total and free as the command test below shows, play no part in choosing a
    // disk; here they only tell rows apart.
    std::vector<platform::Disk> const DISKS = {
        {"/", "root", 1, 0},
        {"/home", "home", 2, 0},
        {"/ho", "prefix only", 3, 0},
        {"/media/u/USB/", "usb", 4, 0},
        {"/home/u/fast", "fast", 5, 0},
        {"/", "mounted over root", 6, 0},
    };
    struct Case {
        std::filesystem::path path;
        std::optional<std::string_view> label;
    };
    // In "/hom/e" only the two "/" rows match, and the later one wins. "/media/u/USBX" likewise
    // falls to the root, since "USB" is not "USBX". The relative "games" has no "/" part, so no
    // mount matches.
    Case const CASES[] = {
        {"/home/u/.local/share/es.brivok.quorvel/games", "home"},
        {"/home/u/fast/games", "fast"},
        {"/home/u/faster/games", "home"},
        {"/hom/e", "mounted over root"},
        {"/media/u/USB/games", "usb"},
        {"/media/u/USB", "usb"},
        {"/media/u/USBX", "mounted over root"},
        {"games", std::nullopt},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.path.string());
        auto const disk = disk_for_path(c.path, DISKS);
        EXPECT_EQ(disk ? std::optional<std::string_view>(disk->label) : std::nullopt, c.label);
    }
    EXPECT_FALSE(disk_for_path("/home", {}));
}

TEST(DriveName, IsALetterAndAColonOrNothing) {
    struct Case {
        std::string_view mount;
        std::optional<std::string> drive;
    };
    // Digits, "@" and a first byte that is not an ASCII letter give nothing, as does a letter
    // without a colon.
    Case const CASES[] = {
        {"D:\\", "D:"},       {"d:\\", "D:"},       {"z:/x", "Z:"},
        {"C:", "C:"},         {"/", std::nullopt},  {"", std::nullopt},
        {"D", std::nullopt},  {"1:", std::nullopt}, {"\xc3\xa9:", std::nullopt},
        {"@:", std::nullopt},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.mount);
        EXPECT_EQ(drive_name(c.mount), c.drive);
    }
}

class StorageCommandsTest : public AppTest {
  protected:
    void SetUp() override {
        start();
        ASSERT_TRUE(invoke("main", "app_settings_open").ok());
    }
    shell::Outcome settings(std::string const& command) { return invoke("app-settings", command); }
    std::filesystem::path played() const { return m_dir.path() / "local" / "played"; }
    std::filesystem::path games_dir() const { return m_dir.path() / "data" / "games"; }
    // The test folder as the disk list names it: without links.
    std::filesystem::path real(std::filesystem::path const& path) const {
        return std::filesystem::canonical(path);
    }
};

TEST_F(StorageCommandsTest, DescribesTheDiskGamesAreOnAndWhatPlayedGamesTake) {
    // The test folder's disk is deeper than "/" and so is chosen. Its empty label gives "" and its
    // POSIX mount path gives a null drive.
    m_disks->set_disks({
        {"/", "System", 100, 40},
        {real(m_dir.path()).string(), "", 1000, 250},
        {"/elsewhere", "Other", 7, 7},
    });
    testing::write_test_file(played() / "a" / "1.0" / "index.html", "hello");
    // played counts file bytes: 5 for "hello" plus 7 for "1234567" gives 12.
    testing::write_test_file(played() / "b" / "2.0" / "deep" / "x.js", "1234567");
    games::set_running_game(*games_state(m_harness->app()), "a");

    auto const info = settings("storage_info");
    ASSERT_TRUE(info.ok()) << info.error;
    EXPECT_EQ(dump_json(*info.value), dump_json(Json{{"folder", games_dir().string()},
                                                     {"disk", ""},
                                                     {"drive", nullptr},
                                                     {"free", 250},
                                                     {"total", 1000},
                                                     {"played", 12},
                                                     {"running", "a"}}));

    std::filesystem::remove_all(played());
    games::set_running_game(*games_state(m_harness->app()), std::nullopt);
    auto const empty = settings("storage_info");
    ASSERT_TRUE(empty.ok()) << empty.error;
    EXPECT_EQ((*empty.value)["played"], 0);
    EXPECT_EQ((*empty.value)["running"], nullptr);

    // With no disk above the folder, the command fails instead of answering.
    m_disks->set_disks({{"/elsewhere", "Other", 7, 7}});
    EXPECT_EQ(settings("storage_info").error, "Couldn't find the disk games are on.");
}

TEST_F(StorageCommandsTest, AGamesFolderReachedThroughALinkIsOnTheLinkTargetsDisk) {
    // The data folder moved to another disk and linked back: its games live on that disk.
    m_harness.reset();
    std::filesystem::remove_all(m_dir.path() / "data");
    std::filesystem::create_directories(m_dir.path() / "big-disk" / "data");
    std::filesystem::create_directory_symlink(m_dir.path() / "big-disk" / "data", m_dir.path() / "data");
    start();
    ASSERT_TRUE(invoke("main", "app_settings_open").ok());
    m_disks->set_disks({
        {real(m_dir.path()).string(), "Small", 10, 1},
        {real(m_dir.path() / "big-disk").string(), "Big", 5000, 4000},
    });
    auto const info = settings("storage_info");
    ASSERT_TRUE(info.ok()) << info.error;
    // folder stays the path as given, link included, while disk comes from the resolved target.
    EXPECT_EQ((*info.value)["folder"], games_dir().string());
    EXPECT_EQ((*info.value)["disk"], "Big");
}

TEST_F(StorageCommandsTest, OpensTheGamesFolder) {
    auto const opened_ok = settings("games_folder_open");
    ASSERT_TRUE(opened_ok.ok()) << opened_ok.error;
    EXPECT_EQ(*opened_ok.value, Json(nullptr));
    EXPECT_EQ(m_opener->opened(), std::vector<std::string>{"folder " + games_dir().string()});

    m_opener->set_failure("Quorvel couldn't open the folder: gone");
    EXPECT_EQ(settings("games_folder_open").error, "Quorvel couldn't open the folder: gone");
}

TEST_F(StorageCommandsTest, ClearsThePlayedFolderOnly) {
    testing::write_test_file(played() / "a" / "1.0" / "index.html", "hello");
    testing::write_test_file(m_dir.path() / "local" / "kept" / "x", "kept");
    // The second pass shows that clearing a folder already gone still answers null.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        auto const cleared = settings("played_clear");
        ASSERT_TRUE(cleared.ok()) << cleared.error;
        EXPECT_EQ(*cleared.value, Json(nullptr));
        EXPECT_FALSE(std::filesystem::exists(played()));
    }
    // Only the played folder goes; its sibling under local survives.
    EXPECT_TRUE(std::filesystem::exists(m_dir.path() / "local" / "kept" / "x"));
}

} // namespace
} // namespace quorvel::app
