/*
 * Exercises the games library against real temporary folders. Records are written to disk,
 * `load_games` rebuilds the maps, and commits, switches, file lookups and size counts are checked
 * against both the maps and the files left behind. Subclasses of `GameFileOps` make chosen steps
 * fail, throw part-way as a crash would, or hold a commit still so that a second thread can race
 * it. Each fixture case gets its own fresh folder.
 */
#include "apps/desktop/games/games.hpp"

#include "base/files.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace quorvel::games {
namespace {

namespace fs = std::filesystem;

// A usable record whose folder is named after its version and whose slug equals its id. Cases
// change single fields from here.
Installed record_of(std::string id, std::string version) {
    return Installed{.id = id,
                     .version = version,
                     .path = id,
                     .entry = "index.html",
                     .achievements = std::nullopt,
                     .dir = version,
                     .notes = {}};
}

// An absent file yields "<missing>" rather than an error, so it shows up as an unequal string in
// the assertion's message.
std::string contents(fs::path const& file) {
    return read_file(file).value_or("<missing>");
}

class GamesFolder : public testing::Test {
  protected:
    void SetUp() override {
        // The process id and a running counter keep the roots of parallel test processes and of
        // successive cases apart. The folder is wiped first so that a leftover of an earlier run
        // can't leak into the case.
        m_root = fs::temp_directory_path() /
                 ("games_test." + std::to_string(::getpid()) + "." + std::to_string(s_counter++));
        fs::remove_all(m_root);
        m_games = m_root / "games";
        fs::create_directories(m_games);
    }
    // Removes the whole root, which also covers the "outside" folders that some cases create
    // beside the games folder.
    void TearDown() override { fs::remove_all(m_root); }

    // A version folder as the installer leaves it, with its start page.
    void add_version(std::string const& id, std::string const& version) {
        fs::create_directories(m_games / id / version);
        // The page holds the version's own text, so a later check can tell which version's files a
        // folder really has.
        ASSERT_TRUE(write_file_atomic(m_games / id / version / "index.html", version));
    }
    void write(fs::path const& file, std::string const& text) {
        // Parent folders are created first, so records and notes can be placed in folders the case
        // has not made.
        fs::create_directories(file.parent_path());
        ASSERT_TRUE(write_file_atomic(file, text));
    }
    void write_record(std::string const& folder, std::string_view name, Installed const& record) {
        // The folder is given apart from the record, so a record can be placed in a folder that is
        // not its id's, as the "copy" and "evil2" cases need.
        write(m_games / folder / name, serialize_installed(record));
    }
    std::unique_ptr<Games> load(std::shared_ptr<GameFileOps> ops = nullptr) {
        // The ops are copied into `load_games` and kept here, so the empty fallback library can
        // still be given the same ops.
        auto games = load_games(m_games, ops);
        EXPECT_TRUE(games) << games.error().message();
        // An empty library rather than none, so that a failed load fails the case's checks, not the binary.
        return games ? std::move(*games) : std::make_unique<Games>(m_games, std::move(ops));
    }
    static std::map<std::string, Installed> installed(Games const& games) {
        return games.installed.snapshot();
    }

    static inline int s_counter = 0;
    fs::path m_root;
    fs::path m_games;
};

// Pins the exact bytes of both forms. The file form is indented by two spaces, keeps the fields in
// this order and writes null for no achievements; the reply form is one compact line. A reordered
// field or a change of spacing fails here.
TEST(InstalledRecord, WritesTheRecordFormsByteForByte) {
    Installed record = record_of("abc", "1.2.0");
    record.entry = "dist/index.html";
    record.achievements = "achievements.json";
    record.notes = {"", "en"};
    EXPECT_EQ(serialize_installed(record), "{\n"
                                           "  \"id\": \"abc\",\n"
                                           "  \"version\": \"1.2.0\",\n"
                                           "  \"path\": \"abc\",\n"
                                           "  \"entry\": \"dist/index.html\",\n"
                                           "  \"achievements\": \"achievements.json\",\n"
                                           "  \"dir\": \"1.2.0\",\n"
                                           "  \"notes\": [\n"
                                           "    \"\",\n"
                                           "    \"en\"\n"
                                           "  ]\n"
                                           "}");
    EXPECT_EQ(
        serialize_installed(record_of("abc", "1")),
        "{\n  \"id\": \"abc\",\n  \"version\": \"1\",\n  \"path\": \"abc\",\n  \"entry\": \"index.html\",\n"
        "  \"achievements\": null,\n  \"dir\": \"1\",\n  \"notes\": []\n}");
    EXPECT_EQ(serialize_installed_reply(record),
              R"({"id":"abc","version":"1.2.0","path":"abc","entry":"dist/index.html",)"
              R"("achievements":"achievements.json","dir":"1.2.0","notes":["","en"]})");
}

TEST_F(GamesFolder, ReadsOnlyWholeRecordsWhoseNamesAreSafe) {
    std::string const head = R"("id":"abc","version":"1.0","path":"abc","entry":"index.html")";
    struct Case {
        std::string text;
        bool readable;
    };
    // Unknown keys and a null "achievements" are accepted. A null "notes", a wrong type, a missing
    // "dir", a repeated key, text after the object or a non-object rejects the whole record. The
    // later cases carry names that would climb out of the game's folder or name the wrong one.
    Case const cases[] = {
        {"{" + head + R"(,"dir":"1.0","notes":["en"]})", true},
        {"{" + head + R"(,"dir":"1.0","extra":{"x":1}})", true},
        {"{" + head + R"(,"dir":"1.0","achievements":null})", true},
        {"{" + head + R"(,"dir":"1.0","notes":null})", false},
        {"{" + head + R"(,"dir":"1.0","notes":[1]})", false},
        {"{" + head + R"(,"dir":"1.0","achievements":5})", false},
        {"{" + head + "}", false},
        {"{" + head + R"(,"dir":"1.0","dir":"1.0"})", false},
        {"{" + head + R"(,"dir":"1.0"} {})", false},
        {"[]", false},
        {"not json", false},
        // Hostile or damaged names: none of them may reach a path.
        {R"({"id":"../outside","version":"1.0","path":"abc","entry":"index.html","dir":"1.0"})", false},
        {R"({"id":"Abc","version":"1.0","path":"abc","entry":"index.html","dir":"1.0"})", false},
        {R"({"id":"abc","version":"..","path":"abc","entry":"index.html","dir":"1.0"})", false},
        {"{" + head + R"(,"dir":"../../outside"})", false},
        {"{" + head + R"(,"dir":"a/b"})", false},
        {"{" + head + R"(,"dir":".download"})", false},
        {"{" + head + R"(,"dir":""})", false},
        {R"({"id":"abc","version":"1.0","path":"abc","entry":"../index.html","dir":"1.0"})", false},
        {"{" + head + R"(,"dir":"1.0","achievements":"/etc/passwd"})", false},
        {"{" + head + R"(,"dir":"1.0","notes":["../../x"]})", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        // Every case overwrites the same file, so each read sees only that case's text.
        write(m_games / "abc" / "install.json", c.text);
        EXPECT_EQ(read_installed(m_games / "abc" / "install.json").has_value(), c.readable);
    }
    // A missing file gives no record rather than an error.
    EXPECT_FALSE(read_installed(m_games / "missing.json"));

    // A record with every optional field set has to come back equal after a round trip through the
    // file.
    Installed full = record_of("abc", "1.0");
    full.achievements = "data/a.json";
    full.notes = {"", "en"};
    write(m_games / "abc" / "install.json", serialize_installed(full));
    EXPECT_EQ(read_installed(m_games / "abc" / "install.json"), full);
}

// A waiting record whose folder exists wins at start-up: it is written as "install.json",
// "pending.json" goes, and 1.0 is pruned. ".download" stays because pruning passes over names that
// begin with ".".
TEST_F(GamesFolder, StartUpMakesAWaitingVersionCurrent) {
    add_version("abc", "1.0");
    add_version("abc", "2.0");
    fs::create_directories(m_games / "abc" / ".download");
    write_record("abc", "install.json", record_of("abc", "1.0"));
    write_record("abc", "pending.json", record_of("abc", "2.0"));

    auto games = load();
    ASSERT_TRUE(games);
    EXPECT_EQ(installed(*games), (std::map<std::string, Installed>{{"abc", record_of("abc", "2.0")}}));
    EXPECT_TRUE(games->pending.snapshot().empty());
    EXPECT_EQ(contents(m_games / "abc" / "install.json"), serialize_installed(record_of("abc", "2.0")));
    EXPECT_FALSE(fs::exists(m_games / "abc" / "pending.json"));
    EXPECT_FALSE(fs::exists(m_games / "abc" / "1.0"));
    EXPECT_TRUE(fs::exists(m_games / "abc" / "2.0" / "index.html"));
    EXPECT_TRUE(fs::exists(m_games / "abc" / ".download"));
}

TEST_F(GamesFolder, StartUpSkipsBrokenAndHostileRecords) {
    // A waiting record whose folder is missing is left alone; the game comes up with its current version.
    add_version("lost", "1.0");
    write_record("lost", "install.json", record_of("lost", "1.0"));
    write_record("lost", "pending.json", record_of("lost", "2.0"));
    // A current record whose folder is missing leaves the game out.
    write_record("gone", "install.json", record_of("gone", "1.0"));
    // A truncated record and a stray dotted file in the games folder must not stop the load.
    write(m_games / "broken" / "install.json", "{\"id\":");
    add_version("broken", "1.0");
    write(m_games / ".downloads.json", "[]");
    // Another game, and a folder outside the games folder, that damaged records point at.
    add_version("victim", "1.0");
    add_version("victim", "2.0");
    write_record("victim", "install.json", record_of("victim", "1.0"));
    fs::create_directories(m_root / "outside" / "keep");
    // The id ".." is not a slug, so the record is refused before any path is built from it, and
    // nothing beside the games folder is touched.
    write(m_games / "evil" / "pending.json",
          R"({"id":"..","version":"1.0","path":"x","entry":"index.html","dir":"outside"})");
    add_version("evil", "outside");
    // A waiting record found in a folder named after another game is not switched in, because its
    // id must match the folder's name. This keeps "victim" at 1.0, leaves its 2.0 folder unpruned
    // and leaves this "pending.json" where it is.
    write_record("evil2", "pending.json", record_of("victim", "2.0"));
    write(m_games / "evil3" / "install.json",
          R"({"id":"evil3","version":"1.0","path":"x","entry":"index.html","dir":"../../outside"})");
    // A record read from a folder of another name is listed under its own id, served from that id's folder.
    write_record("copy", "install.json", record_of("renamed", "1.0"));
    // Only a waiting record has its id checked against the folder's name; the current record in
    // "copy" loads under "renamed" because "renamed/1.0" exists.
    add_version("renamed", "1.0");

    auto games = load();
    ASSERT_TRUE(games);
    // "gone", "broken" and all three "evil" folders are missing from the map: no folder, no parse,
    // or names that are not usable.
    EXPECT_EQ(installed(*games), (std::map<std::string, Installed>{{"lost", record_of("lost", "1.0")},
                                                                   {"renamed", record_of("renamed", "1.0")},
                                                                   {"victim", record_of("victim", "1.0")}}));
    // The waiting record of "lost" is left byte for byte, since its folder never appeared.
    EXPECT_EQ(contents(m_games / "lost" / "pending.json"), serialize_installed(record_of("lost", "2.0")));
    EXPECT_TRUE(fs::exists(m_root / "outside" / "keep"));
    EXPECT_TRUE(fs::exists(m_games / "victim" / "1.0" / "index.html"));
    EXPECT_TRUE(fs::exists(m_games / "victim" / "2.0" / "index.html"));
    EXPECT_EQ(contents(m_games / "victim" / "install.json"), serialize_installed(record_of("victim", "1.0")));
    EXPECT_TRUE(fs::exists(m_games / "evil2" / "pending.json"));
    EXPECT_TRUE(game_file(*games, "renamed", "game.html"));
}

TEST_F(GamesFolder, CommitOfAStoppedGameMakesItCurrentAndDropsOlderFolders) {
    add_version("abc", "1.0");
    write_record("abc", "install.json", record_of("abc", "1.0"));
    // A dotted folder and a plain file in the game's folder must survive the commit, because
    // pruning removes only folders whose names don't begin with ".".
    fs::create_directories(m_games / "abc" / ".unpacking");
    write(m_games / "abc" / "notes.txt", "kept");
    auto games = load();
    ASSERT_TRUE(games);

    add_version("abc", "2.0");
    ASSERT_TRUE(commit_install(*games, record_of("abc", "2.0")));
    EXPECT_EQ(installed(*games).at("abc"), record_of("abc", "2.0"));
    EXPECT_EQ(contents(m_games / "abc" / "install.json"), serialize_installed(record_of("abc", "2.0")));
    EXPECT_FALSE(fs::exists(m_games / "abc" / "1.0"));
    EXPECT_TRUE(fs::exists(m_games / "abc" / ".unpacking"));
    EXPECT_TRUE(fs::exists(m_games / "abc" / "notes.txt"));
    EXPECT_EQ(installed_version(*games, "abc"), "2.0");
    EXPECT_EQ(installed_game_dir(*games, "abc"), m_games / "abc" / "2.0");

    // No "4.0" folder was made, so the commit fails with the system's text for a missing file.
    auto missing = commit_install(*games, record_of("abc", "4.0"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory");

    // A version folder of ".." fails `is_usable_record` before any claim or disk work, and the map
    // keeps 2.0.
    Installed hostile = record_of("abc", "3.0");
    hostile.dir = "..";
    auto refused = commit_install(*games, hostile);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "This game's install record isn't valid.");
    EXPECT_EQ(installed(*games).at("abc"), record_of("abc", "2.0"));
}

TEST_F(GamesFolder, VersionInstalledDuringPlayWaitsUntilTheGameStops) {
    add_version("abc", "1.0");
    write_record("abc", "install.json", record_of("abc", "1.0"));
    auto games = load();
    ASSERT_TRUE(games);
    // From here on, commits of "abc" go to "pending.json" instead of becoming current.
    set_running_game(*games, "abc");
    EXPECT_TRUE(is_game_running(*games, "abc"));
    EXPECT_EQ(running_game(*games), "abc");

    add_version("abc", "2.0");
    ASSERT_TRUE(commit_install(*games, record_of("abc", "2.0")));
    add_version("abc", "3.0");
    // The second waiting commit replaces the first in both the map and "pending.json".
    // "install.json" and the 1.0 folder stay as they were.
    ASSERT_TRUE(commit_install(*games, record_of("abc", "3.0")));
    EXPECT_EQ(installed(*games).at("abc"), record_of("abc", "1.0"));
    EXPECT_EQ(pending_game(*games, "abc"), record_of("abc", "3.0"));
    EXPECT_EQ(contents(m_games / "abc" / "install.json"), serialize_installed(record_of("abc", "1.0")));
    EXPECT_EQ(contents(m_games / "abc" / "pending.json"), serialize_installed(record_of("abc", "3.0")));
    EXPECT_TRUE(fs::exists(m_games / "abc" / "1.0"));
    // Serving looks only at the installed map, so the waiting 3.0 is not served even though its
    // folder exists.
    EXPECT_FALSE(game_file_for_version(*games, "abc", "3.0", "game.html"));
    EXPECT_TRUE(game_file_for_version(*games, "abc", "1.0", "game.html"));

    // Setting the same game again returns early, because the former game is still the running one.
    set_running_game(*games, "abc"); // the same game: nothing changes
    EXPECT_EQ(pending_game(*games, "abc"), record_of("abc", "3.0"));

    // Switching to another game counts as "abc" stopping. 3.0 becomes current, and both 1.0 and
    // the never-used 2.0 are pruned, since neither is the folder the record names.
    set_running_game(*games, "other");
    EXPECT_EQ(installed(*games).at("abc"), record_of("abc", "3.0"));
    EXPECT_FALSE(pending_game(*games, "abc"));
    EXPECT_EQ(contents(m_games / "abc" / "install.json"), serialize_installed(record_of("abc", "3.0")));
    EXPECT_FALSE(fs::exists(m_games / "abc" / "pending.json"));
    EXPECT_FALSE(fs::exists(m_games / "abc" / "1.0"));
    EXPECT_FALSE(fs::exists(m_games / "abc" / "2.0"));
}

// File operations whose replacement of "install.json" can be made to fail.
class FailingOps : public GameFileOps {
  public:
    // Only "install.json" fails, so "pending.json" can still be written and commits made during
    // play still succeed.
    Result<void> replace_file(fs::path const& file, std::string_view bytes) override {
        if (failing && file.filename() == "install.json")
            return fail("No space left on device");
        return GameFileOps::replace_file(file, bytes);
    }
    std::atomic<bool> failing = false;
};

TEST_F(GamesFolder, FailedSwitchKeepsTheVersionWaitingAndFailedCommitChangesNothing) {
    add_version("abc", "1.0");
    write_record("abc", "install.json", record_of("abc", "1.0"));
    auto ops = std::make_shared<FailingOps>();
    auto games = load(ops);
    ASSERT_TRUE(games);
    set_running_game(*games, "abc");
    add_version("abc", "2.0");
    ASSERT_TRUE(commit_install(*games, record_of("abc", "2.0")));

    // With "install.json" failing, the switch on stop can't complete. The error line goes to
    // standard error and both maps keep their values.
    ops->failing = true;
    testing::internal::CaptureStderr();
    set_running_game(*games, std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Couldn't switch abc to its new version: No space left on device\n");
    EXPECT_EQ(pending_game(*games, "abc"), record_of("abc", "2.0"));
    EXPECT_EQ(installed(*games).at("abc"), record_of("abc", "1.0"));
    EXPECT_TRUE(fs::exists(m_games / "abc" / "1.0" / "index.html"));

    add_version("abc", "3.0");
    // No game runs now, so this commit goes straight to "install.json", fails, and leaves 2.0
    // waiting and 1.0 current.
    auto failed = commit_install(*games, record_of("abc", "3.0"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "No space left on device");
    EXPECT_EQ(pending_game(*games, "abc"), record_of("abc", "2.0"));
    EXPECT_EQ(installed(*games).at("abc"), record_of("abc", "1.0"));

    ops->failing = false;
    // Starting and stopping the game again retries the switch, which now succeeds.
    set_running_game(*games, "abc");
    set_running_game(*games, std::nullopt);
    EXPECT_EQ(installed(*games).at("abc"), record_of("abc", "2.0"));
    EXPECT_FALSE(pending_game(*games, "abc"));
}

// Thrown out of a file operation so the library unwinds with that change and every later one
// undone, as after a real crash.
struct SimulatedCrash {};

// Stops the process, as far as the game's folder can tell, before its `crash_at`-th change.
class CrashingOps : public GameFileOps {
  public:
    // `crash_at` is the number of changes let through; 0 throws on the first.
    explicit CrashingOps(int crash_at) : m_left(crash_at) {}
    Result<void> replace_file(fs::path const& file, std::string_view bytes) override {
        step();
        return GameFileOps::replace_file(file, bytes);
    }
    Result<void> remove_file(fs::path const& file) override {
        step();
        return GameFileOps::remove_file(file);
    }
    Result<void> remove_folder(fs::path const& folder) override {
        step();
        return GameFileOps::remove_folder(folder);
    }

  private:
    // The decrement comes after the comparison, so with a count of 2 two changes go through and
    // the third throws. Listing folders is not overridden and never counts.
    void step() {
        if (m_left-- == 0)
            throw SimulatedCrash{};
    }
    int m_left;
};

// Raises the crash point one step per run until a run finishes. After each run a plain start-up
// has to find exactly one version whose folder holds that version's page.
TEST_F(GamesFolder, CrashBetweenStepsLeavesOneWholeVersion) {
    enum class Scene { CommitAfterCurrent, CommitOverWaitingRecord, SwitchAtStartUp };
    for (Scene const scene :
         {Scene::CommitAfterCurrent, Scene::CommitOverWaitingRecord, Scene::SwitchAtStartUp}) {
        bool finished = false;
        for (int crash_at = 0; !finished; ++crash_at) {
            SCOPED_TRACE(testing::Message()
                         << "scene " << int(scene) << ", crash before change " << crash_at);
            // Caps the loop in case a scene never gets through without a crash.
            ASSERT_LT(crash_at, 20);
            fs::remove_all(m_games / "abc");
            add_version("abc", "1.0");
            write_record("abc", "install.json", record_of("abc", "1.0"));
            add_version("abc", "2.0");
            if (scene == Scene::SwitchAtStartUp)
                write_record("abc", "pending.json", record_of("abc", "2.0"));
            // For the two commit scenes the start-up must not crash, so the count is set far
            // beyond what a load uses.
            auto ops = std::make_shared<CrashingOps>(scene == Scene::SwitchAtStartUp ? crash_at : 1 << 20);
            std::unique_ptr<Games> games;
            try {
                auto loaded = load_games(m_games, ops);
                ASSERT_TRUE(loaded);
                games = std::move(*loaded);
                // The ops are reset in place rather than replaced, so the library, which shares
                // the same object, sees the new count for the commit.
                if (scene != Scene::SwitchAtStartUp) {
                    // A waiting record left on disk, as after a switch that failed, must not outlive the
                    // commit.
                    if (scene == Scene::CommitOverWaitingRecord)
                        write_record("abc", "pending.json", record_of("abc", "2.0"));
                    *ops = CrashingOps(crash_at);
                    add_version("abc", "3.0");
                    ASSERT_TRUE(commit_install(*games, record_of("abc", "3.0")));
                }
                finished = true;
            } catch (SimulatedCrash const&) {
            }
            // The next start-up finds a version whose folder holds its files.
            auto after = load();
            ASSERT_TRUE(after);
            auto const now = installed(*after);
            ASSERT_EQ(now.count("abc"), 1u);
            std::string const version = now.at("abc").version;
            EXPECT_EQ(contents(m_games / "abc" / version / "index.html"), version);
            // No record ever names 2.0 in this scene, so a start-up after a crash can only find
            // the old version or the new one.
            if (scene == Scene::CommitAfterCurrent) {
                EXPECT_TRUE(version == "1.0" || version == "3.0") << version;
            }
            // A run that finished has to leave the version it committed current, or 2.0 for the
            // switch made at start-up.
            if (finished) {
                EXPECT_EQ(version, scene == Scene::SwitchAtStartUp ? "2.0" : "3.0");
            }
        }
    }
}

// Lets a test hold a commit in the middle of writing "install.json".
class PausingOps : public GameFileOps {
  public:
    Result<void> replace_file(fs::path const& file, std::string_view bytes) override {
        // Only the first write of "install.json" pauses, so the newer commit's later write goes
        // straight through.
        if (file.filename() == "install.json" && !std::exchange(m_paused_once, true)) {
            m_paused = true;
            m_paused.notify_all();
            // Blocks the writing thread, while it holds the game's claim, until the test calls
            // `resume`.
            m_resume.wait(false);
        }
        return GameFileOps::replace_file(file, bytes);
    }
    void wait_until_paused() { m_paused.wait(false); }
    void resume() {
        m_resume = true;
        m_resume.notify_all();
    }

  private:
    bool m_paused_once = false;
    std::atomic<bool> m_paused = false;
    std::atomic<bool> m_resume = false;
};

// While a waiting version is being switched in, a newer commit of the same game has to block on
// the claim and not run in between.
TEST_F(GamesFolder, SwitchAndNewerCommitOfOneGameNeverInterleave) {
    add_version("abc", "1.0");
    write_record("abc", "install.json", record_of("abc", "1.0"));
    auto ops = std::make_shared<PausingOps>();
    auto games = load(ops);
    ASSERT_TRUE(games);
    set_running_game(*games, "abc");
    add_version("abc", "2.0");
    ASSERT_TRUE(commit_install(*games, record_of("abc", "2.0")));

    // The game stops: its waiting version 2.0 is being switched in when the installer brings version 3.0.
    std::thread stop([&] { set_running_game(*games, std::nullopt); });
    // The switch is now paused inside its write of "install.json" and still holds the claim on
    // "abc".
    ops->wait_until_paused();
    std::atomic<bool> newer_done = false;
    std::thread newer([&] {
        // The claim is taken before the 3.0 folder exists, as an installer does, so the paused
        // switch's pruning can't delete that folder.
        auto claim = games->commits.claim("abc");
        add_version("abc", "3.0");
        EXPECT_TRUE(commit_install(*games, record_of("abc", "3.0"), claim));
        newer_done = true;
    });
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Spins until the newer thread is seen blocked inside `claim`, or it finished anyway, or 20
    // seconds pass.
    while (games->commits.waiting_for_testing() == 0 && !newer_done &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_FALSE(newer_done) << "the newer commit ran while the switch was half-way";
    EXPECT_EQ(games->commits.waiting_for_testing(), 1u) << "the newer commit neither waited nor ran";
    // Once resumed, the switch makes 2.0 current and releases the claim. The newer commit then
    // runs with no game running, so 3.0 becomes current and 1.0 and 2.0 are pruned.
    ops->resume();
    stop.join();
    newer.join();

    EXPECT_EQ(installed(*games).at("abc"), record_of("abc", "3.0"));
    EXPECT_FALSE(pending_game(*games, "abc"));
    EXPECT_EQ(contents(m_games / "abc" / "install.json"), serialize_installed(record_of("abc", "3.0")));
    EXPECT_EQ(contents(m_games / "abc" / "3.0" / "index.html"), "3.0");
    EXPECT_FALSE(fs::exists(m_games / "abc" / "2.0"));
    EXPECT_FALSE(fs::exists(m_games / "abc" / "1.0"));
}

TEST_F(GamesFolder, RequestPathsMapIntoTheInstalledVersion) {
    Installed record = record_of("abc", "1.2.0");
    record.path = "abc-game";
    record.entry = "dist/index.html";
    record.achievements = "achievements.json";
    // The files sit under the entry's "dist" folder, with one file at the top, so that both mapped
    // and unmapped requests can be told apart.
    for (auto const* file : {"dist/index.html", "dist/assets/a.png", "achievements.json", "dist/a/b", "a"})
        write(m_games / "abc" / "1.2.0" / file, file);
    // A folder where a request lands, which must not be served because it is not a regular file.
    fs::create_directories(m_games / "abc" / "1.2.0" / "dist" / "folder");
    write_record("abc", "install.json", record);
    auto games = load();
    ASSERT_TRUE(games);

    struct Case {
        std::string_view request;
        std::optional<std::string_view> file;
        std::string_view type;
    };
    // Request paths are joined under the entry's folder "dist/". The start page's own name is
    // refused, paths that are not safe are refused, and so are folders and missing files.
    constexpr Case CASES[] = {
        {"game.html", "dist/index.html", "text/html; charset=utf-8"},
        {"assets/a.png", "dist/assets/a.png", "image/png"},
        {"achievements.json", "achievements.json", "application/json"},
        {"index.html", std::nullopt, ""},
        {"a//b", std::nullopt, ""},
        {"./a", std::nullopt, ""},
        {"../a", std::nullopt, ""},
        {"", std::nullopt, ""},
        {"folder", std::nullopt, ""},
        {"missing.png", std::nullopt, ""},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.request);
        auto found = game_file(*games, "abc-game", c.request);
        ASSERT_EQ(found.has_value(), c.file.has_value());
        if (found) {
            EXPECT_EQ(found->path, m_games / "abc" / "1.2.0" / *c.file);
            EXPECT_EQ(found->content_type, c.type);
        }
    }
    // Lookup goes by the record's slug, "abc-game", not by its id.
    EXPECT_FALSE(game_file(*games, "abc", "game.html"));
    EXPECT_TRUE(game_file_for_version(*games, "abc", "1.2.0", "game.html"));
    // The version has to match exactly; "1.2" does not match "1.2.0".
    EXPECT_FALSE(game_file_for_version(*games, "abc", "1.2", "game.html"));
}

TEST_F(GamesFolder, ReleaseNotesComeOnlyFromListedDocuments) {
    Installed current = record_of("abc", "1.0");
    current.notes = {"", "en"};
    add_version("abc", "1.0");
    write(m_games / "abc" / "1.0" / ".notes" / "default.json", "default notes");
    write(m_games / "abc" / "1.0" / ".notes" / "en.json", "english notes");
    // The file exists but is not named in the record, so it must never be served.
    write(m_games / "abc" / "1.0" / ".notes" / "fr.json", "unlisted");
    write_record("abc", "install.json", current);
    auto games = load();
    ASSERT_TRUE(games);
    set_running_game(*games, "abc");
    Installed waiting = record_of("abc", "2.0");
    waiting.notes = {"de"};
    add_version("abc", "2.0");
    write(m_games / "abc" / "2.0" / ".notes" / "de.json", "german notes");
    // Committed during play, 2.0 stays waiting, and its notes are served through the pending map.
    ASSERT_TRUE(commit_install(*games, waiting));

    EXPECT_EQ(read_hosted_notes(*games, "abc", "1.0", ""), "default notes");
    EXPECT_EQ(read_hosted_notes(*games, "abc", "1.0", "en"), "english notes");
    EXPECT_EQ(read_hosted_notes(*games, "abc", "2.0", "de"), "german notes");
    EXPECT_FALSE(read_hosted_notes(*games, "abc", "1.0", "fr"));
    // "en" is listed only for 1.0, so the waiting 2.0 gets nothing under that name.
    EXPECT_FALSE(read_hosted_notes(*games, "abc", "2.0", "en"));
    EXPECT_FALSE(read_hosted_notes(*games, "xyz", "1.0", ""));
}

TEST_F(GamesFolder, StartUpClearsWhatACrashLeftOfRecordWritesAndOfAReplacement) {
    struct Case {
        std::string name;
        bool record_names_missing_folder; // the crash came between the two moves of a replacement
    };
    for (auto const& c :
         {Case{"the version's folder is missing", true}, Case{"the version is in place", false}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_games);
        add_version("abc", "1.0");
        write_record("abc", "install.json", record_of("abc", "1.0"));
        // Temporary files in the games folder, in the game's folder and in a version's notes
        // folder, the three places start-up clears.
        write(m_games / ".77.0.tmp", "[");
        write(m_games / "abc" / ".77.1.tmp", "{");
        write(m_games / "abc" / "1.0" / ".notes" / ".77.2.tmp", "{");
        write(m_games / "abc" / "1.0" / ".notes" / "en.json", "{}");
        // A folder moved aside holding its own page text, so the check can tell whether it came
        // back.
        write(m_games / "abc" / ".replaced" / "index.html", "aside");
        // Without 1.0 the record names a missing folder, so start-up renames the aside folder back
        // to it; otherwise the aside folder is deleted.
        if (c.record_names_missing_folder)
            fs::remove_all(m_games / "abc" / "1.0");
        auto games = load();
        ASSERT_TRUE(games);
        EXPECT_FALSE(fs::exists(m_games / ".77.0.tmp"));
        EXPECT_FALSE(fs::exists(m_games / "abc" / ".77.1.tmp"));
        EXPECT_FALSE(fs::exists(m_games / "abc" / "1.0" / ".notes" / ".77.2.tmp"));
        EXPECT_FALSE(fs::exists(m_games / "abc" / ".replaced"));
        // Never a lost game: the folder moved aside comes back when it was the version's only copy.
        EXPECT_EQ(contents(m_games / "abc" / "1.0" / "index.html"),
                  c.record_names_missing_folder ? "aside" : "1.0");
        EXPECT_EQ(installed(*games).count("abc"), 1u);
        // When the version is in place, clearing temporary files must leave the kept notes alone.
        if (!c.record_names_missing_folder) {
            EXPECT_EQ(contents(m_games / "abc" / "1.0" / ".notes" / "en.json"), "{}");
        }
    }
}

TEST_F(GamesFolder, DirectorySizeCountsFilesOfTheWholeTreeAndLinksAtTheirOwnSize) {
    // A missing folder can't be listed and counts 0.
    EXPECT_EQ(directory_size(m_root / "missing"), 0u);
    write(m_games / "abc" / "1.0" / "a.bin", std::string(100, 'a'));
    write(m_games / "abc" / ".download" / "x.part", std::string(20, 'b'));
    // 100, 20 and 3 bytes give 123, counted in dotted folders and records alike.
    write(m_games / "abc" / "install.json", std::string(3, 'c'));
    write(m_root / "big.bin", std::string(5000, 'd'));
    fs::create_symlink(m_root / "big.bin", m_games / "abc" / "link.bin");
    // A link to the root, which would send the walk round the tree again if it were followed.
    fs::create_directory_symlink(m_root, m_games / "abc" / "loop");
    // A link counts what the listing gives for it, its own size (the length of the path it holds), never
    // its target's.
    std::uint64_t const links = (m_root / "big.bin").string().size() + m_root.string().size();
    // The 5000 bytes of the linked file never appear in the sum.
    EXPECT_EQ(directory_size(m_games / "abc"), 123u + links);
}

} // namespace
} // namespace quorvel::games
