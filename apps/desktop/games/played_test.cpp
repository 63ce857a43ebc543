/*
 * Tests the played-games store under a temporary root. A scripted fetcher records every URL it is
 * asked for, and a background runner only queues tasks. Each test therefore decides when a fetch
 * runs, then checks the files left on disk and the marks in the shared fetching set.
 */
#include "apps/desktop/games/played.hpp"

#include "base/files.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <unistd.h>

namespace quorvel::games {
namespace {

namespace fs = std::filesystem;

// Holds background tasks until the test runs them, and answers fetches from a script.
class PlayedStore : public testing::Test {
  protected:
    void SetUp() override {
        // The pid and a counter keep each test's root apart; removing it first drops the leftovers
        // of an earlier run.
        m_root = fs::temp_directory_path() /
                 ("played_test." + std::to_string(::getpid()) + "." + std::to_string(s_counter++));
        fs::remove_all(m_root);
        auto played = load_played(
            m_root,
            [this](std::string const& url) -> Result<FetchedAnswer> {
                m_urls.push_back(url);
                return m_answer;
            },
            [this](std::function<void()> task) { m_tasks.push_back(std::move(task)); });
        ASSERT_TRUE(played);
        m_played = std::move(*played);
    }
    void TearDown() override { fs::remove_all(m_root); }

    void run_tasks() {
        // Loops until the queue is empty, so tasks queued by a running task also run.
        while (!m_tasks.empty()) {
            auto task = std::move(m_tasks.front());
            m_tasks.pop_front();
            task();
        }
    }
    bool fetching(fs::path const& path) const {
        return m_played.fetching->with_lock([&](auto const& set) { return set.contains(path); });
    }
    // Every file below the played folder, temporary files included.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        std::error_code ec;
        // The error-code form yields an empty list when the root doesn't exist, as after a case
        // has removed it.
        for (auto const& e : fs::recursive_directory_iterator(m_root, ec))
            if (e.is_regular_file())
                out.push_back(fs::relative(e.path(), m_root).string());
        std::sort(out.begin(), out.end());
        return out;
    }

    static inline int s_counter = 0;
    fs::path m_root;
    Played m_played;
    // By default a 200 answer with no Content-Length and a four-byte body, which the store keeps.
    Result<FetchedAnswer> m_answer = FetchedAnswer{200, {}, "body"};
    std::vector<std::string> m_urls;
    std::deque<std::function<void()>> m_tasks;
};

TEST_F(PlayedStore, RefusesNamesThatBreakTheRules) {
    EXPECT_EQ(m_played.dir, m_root / "played");
    // Makes abc/1.0 and stores one file in it, so that any refused name that reached the store's
    // removal or writing would show in the final file list.
    ASSERT_TRUE(played_cache_path(m_played, "abc", "1.0", "ok.js"));
    write_file_via_temp(m_root / "played" / "abc" / "1.0" / "ok.js", "x");
    struct Case {
        std::string_view id;
        std::string_view version;
        std::string_view file;
    };
    constexpr Case CASES[] = {
        {"Abc", "1.0", "ok.js"},       {"a_b", "1.0", "ok.js"}, {"abc", "..", "ok.js"},
        {"abc", ".", "ok.js"},         {"abc", "..1", "ok.js"}, {"abc", ".download", "ok.js"},
        {"abc", "1.0", ".env"},        {"abc", "1.0", "a//b"},  {"abc", "1.0", "img/.hidden"},
        {"abc", "1.0", "../x"},        {"abc", "1.0", ""},      {"abc", "1.0", "a/"},
        {"abc", "1.0", "/etc/passwd"}, {"abc", "1.0", "a\\b"},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(testing::Message() << c.id << " " << c.version << " " << c.file);
        EXPECT_FALSE(played_cache_path(m_played, c.id, c.version, c.file));
        EXPECT_FALSE(played_file_exists(m_played, c.id, c.version, c.file));
        // Must queue no background task for a refused name; this is checked after the loop.
        played_file(m_played, c.id, c.version, c.file, "https://site/x");
    }
    EXPECT_FALSE(played_game_dir(m_played, "abc", ".."));
    EXPECT_FALSE(played_game_dir(m_played, "ABC", "1.0"));
    EXPECT_TRUE(m_tasks.empty());
    // Refused names touched nothing: the one stored file is still there.
    EXPECT_EQ(files(), std::vector<std::string>{"played/abc/1.0/ok.js"});
}

TEST_F(PlayedStore, KeepsOneVersionPerGame) {
    auto v1 = played_cache_path(m_played, "abc", "1.0", "a/b.png");
    ASSERT_TRUE(v1);
    EXPECT_EQ(*v1, m_root / "played" / "abc" / "1.0" / "a" / "b.png");
    // The version folder exists but is empty, which counts as no played files.
    EXPECT_FALSE(has_played_files(m_played, "abc", "1.0")); // an empty version folder
    write_file_via_temp(*v1, "v1");
    EXPECT_TRUE(has_played_files(m_played, "abc", "1.0"));
    EXPECT_EQ(played_file_exists(m_played, "abc", "1.0", "a/b.png"), *v1);
    EXPECT_FALSE(played_file_exists(m_played, "abc", "1.0", "a")); // a folder is not a file
    // A second game, to show that a version change of abc leaves it alone.
    ASSERT_TRUE(played_cache_path(m_played, "other", "1.0", "x.js"));

    // Preparing the next version removes the first even before anything of the second is stored.
    ASSERT_TRUE(played_cache_path(m_played, "abc", "2.0", "c.js"));
    EXPECT_FALSE(fs::exists(m_root / "played" / "abc" / "1.0"));
    EXPECT_TRUE(fs::is_directory(m_root / "played" / "abc" / "2.0"));
    EXPECT_TRUE(fs::is_directory(m_root / "played" / "other" / "1.0"));

    // Removes every version of abc and nothing of the other games.
    forget_played_game(m_played, "abc");
    EXPECT_FALSE(fs::exists(m_root / "played" / "abc"));
    EXPECT_TRUE(fs::exists(m_root / "played" / "other"));
}

TEST_F(PlayedStore, FetchesAFileOnceHoweverOftenItIsAskedFor) {
    played_file(m_played, "abc", "1.0", "music.ogg", "https://site/api/hosted-version/abc/1.0/music.ogg");
    played_file(m_played, "abc", "1.0", "music.ogg", "https://site/api/hosted-version/abc/1.0/music.ogg");
    fs::path const path = m_root / "played" / "abc" / "1.0" / "music.ogg";
    // The second request finds the path already marked and queues nothing.
    EXPECT_EQ(m_tasks.size(), 1u);
    EXPECT_TRUE(fetching(path));
    // Set after queuing: the fetcher reads the answer only when the task runs.
    m_answer = FetchedAnswer{200, {{"Content-Length", "5"}}, "audio"};
    run_tasks();
    EXPECT_EQ(m_urls, std::vector<std::string>{"https://site/api/hosted-version/abc/1.0/music.ogg"});
    EXPECT_EQ(read_file(path).value_or(""), "audio");
    // The mark is cleared once the fetch ends, so the next request can start another.
    EXPECT_FALSE(fetching(path));

    // Once the fetch has ended, a new request fetches again.
    played_file(m_played, "abc", "1.0", "music.ogg", "https://site/api/hosted-version/abc/1.0/music.ogg");
    EXPECT_EQ(m_tasks.size(), 1u);
    run_tasks();
    EXPECT_EQ(m_urls.size(), 2u);
    // The refetch replaced the file in place and left no temporary file beside it.
    EXPECT_EQ(files(), std::vector<std::string>{"played/abc/1.0/music.ogg"});
}

TEST_F(PlayedStore, StoresOnlyCompleteAnswersOfTheWholeFile) {
    struct Case {
        char const* what;
        Result<FetchedAnswer> answer;
        bool stored;
    };
    Case const cases[] = {
        {"whole", FetchedAnswer{200, {{"content-length", " 4 "}}, "data"}, true},
        {"no length declared", FetchedAnswer{200, {}, "data"}, true},
        {"empty body", FetchedAnswer{200, {}, ""}, false},
        {"shorter than declared", FetchedAnswer{200, {{"Content-Length", "20"}}, std::string(10, 'x')},
         false},
        {"unreadable length", FetchedAnswer{200, {{"Content-Length", "4x"}}, "data"}, false},
        {"two lengths", FetchedAnswer{200, {{"Content-Length", "4"}, {"Content-Length", "5"}}, "data"},
         false},
        {"a range", FetchedAnswer{206, {{"Content-Length", "4"}}, "data"}, false},
        {"a redirect", FetchedAnswer{302, {}, "moved"}, false},
        {"not found", FetchedAnswer{404, {}, "missing"}, false},
        {"no connection", fail("Couldn't connect to server"), false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from nothing, so files() shows only what that case stored.
        fs::remove_all(m_root);
        m_answer = c.answer;
        played_file(m_played, "abc", "1.0", "a.bin", "https://site/a.bin");
        run_tasks();
        fs::path const path = m_root / "played" / "abc" / "1.0" / "a.bin";
        // Whether the answer was stored or refused, the mark is gone after the task.
        EXPECT_FALSE(fetching(path));
        if (c.stored)
            EXPECT_EQ(files(), std::vector<std::string>{"played/abc/1.0/a.bin"});
        else
            EXPECT_EQ(files(), std::vector<std::string>{});
    }
}

TEST_F(PlayedStore, WritesThroughATemporaryFileAndLeavesNoneBehind) {
    fs::path const path = m_root / "kept" / "deep" / "page.json";
    // The second write replaces the first through a new temporary file.
    write_file_via_temp(path, "first");
    write_file_via_temp(path, "second");
    EXPECT_EQ(read_file(path).value_or(""), "second");

    // A failed write leaves the file as it was and no temporary file: here the target is a folder.
    fs::create_directories(m_root / "kept" / "folder" / "inside");
    // Renaming a file over a folder fails, so the temporary file must be unlinked.
    write_file_via_temp(m_root / "kept" / "folder", "x");
    // And here its parent is a file.
    write_file_via_temp(path / "below", "x");
    // Only the one real file remains: no ".part" file from any of the failed writes.
    EXPECT_EQ(files(), std::vector<std::string>{"kept/deep/page.json"});
    EXPECT_EQ(read_file(path).value_or(""), "second");
}

} // namespace
} // namespace quorvel::games
