/*
 * Tests the played-games store against a fake site, through a real HTTP client and run time. The
 * fixture gives each test a fresh folder, loads the store there and lets a test set the one answer
 * the site gives to every path. Helpers read the store's shared fetching set to count running
 * fetches and poll until it is empty, since fetches end on the run time's threads and not in the
 * test's own. The tests cover the name rules, one version per game, fetches that are not repeated
 * and are bounded in number, which answers get stored, stall time-outs, broken transfers, and
 * files that reach their names only by being renamed from a temporary file.
 */
#include "apps/desktop/played/played.hpp"

#include "base/files.hpp"
#include "base/files_write_log.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "testing/fake_site.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace quorvel::played {
namespace {

namespace fs = std::filesystem;

// A store whose background fetches go through a real client and run time to a fake site that answers with
// `m_answer`, as the test sets it.
class PlayedStore : public ::testing::Test {
  protected:
    // The folder is named by process id and a counter, so test processes running in parallel, and
    // successive tests in one process, never share a folder; removing it first clears what a
    // crashed earlier run left behind.
    void SetUp() override {
        m_root = fs::temp_directory_path() /
                 ("played_test." + std::to_string(::getpid()) + "." + std::to_string(s_counter++));
        fs::remove_all(m_root);
        net::HttpClient::Options options;
        options.user_agent = "Quorvel-Test";
        m_http = net::HttpClient::create(std::move(options)).value();
        // A prefix handler for "/" answers every path with the current `m_answer`, copied under
        // the mutex, because the site's threads read it while a test may replace it with
        // `answer_with`.
        m_site.add_prefix_handler("/", [this](testing::FakeRequest const&) {
            std::lock_guard lock(m_answer_mutex);
            return m_answer;
        });
        // `load_played` creates no folder, so `m_root` may not exist yet: only the store's paths
        // are set.
        auto played = load_played(m_root, m_http, &m_runtime);
        ASSERT_TRUE(played);
        m_played = std::move(*played);
        // The cap is lowered to 1 << 20 = 1048576 bytes, so the chunked cases at and beyond the
        // cap stay small.
        m_played.undeclared_cap = UNDECLARED_CAP;
    }
    static constexpr std::uint64_t UNDECLARED_CAP = 1 << 20;
    void TearDown() override {
        // The client's thread may still be handing a finished answer to the run time: it ends first.
        m_http->shutdown();
        fs::remove_all(m_root);
    }

    void answer_with(testing::FakeResponse answer) {
        std::lock_guard lock(m_answer_mutex);
        m_answer = std::move(answer);
    }
    std::string url(std::string_view path) const { return m_site.url() + std::string(path); }
    // Keys of the fetching set are full target paths under the played folder, so callers pass the
    // same form.
    bool fetching(fs::path const& path) const {
        return m_played.fetching->with_lock([&](auto const& set) { return set.contains(path); });
    }
    std::size_t fetches_running() const {
        return m_played.fetching->with_lock([&](auto const& set) { return set.size(); });
    }
    // Waits (generously) until no background fetch runs any more.
    void wait_for_fetches() {
        // A 20-second deadline polled every 5 ms; a fetch that never leaves the set fails the test
        // here instead of hanging it.
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (fetches_running() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // An ASSERT in a void helper only returns from the helper; the calling test goes on to its
        // own checks.
        ASSERT_EQ(fetches_running(), 0u) << "a background fetch never ended";
    }
    std::vector<std::string> paths_asked() const {
        std::vector<std::string> out;
        for (auto const& r : m_site.requests())
            out.push_back(r.path);
        return out;
    }
    // Every file below the played folder, temporary files included.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        std::error_code ec;
        // The error_code overload makes a root that was never created (nothing stored) give an
        // empty list instead of throwing.
        for (auto const& e : fs::recursive_directory_iterator(m_root, ec))
            if (e.is_regular_file())
                out.push_back(fs::relative(e.path(), m_root).string());
        // Sorted so that comparisons with expected lists don't depend on the order in which the
        // directory is listed.
        std::sort(out.begin(), out.end());
        return out;
    }

    static inline int s_counter = 0;
    fs::path m_root;
    testing::FakeSite m_site;
    std::shared_ptr<net::HttpClient> m_http;
    runtime::Runtime m_runtime{runtime::Runtime::Options{2, 2}};
    Played m_played;
    std::mutex m_answer_mutex;
    testing::FakeResponse m_answer{200, {}, "body", {}, 0};
};

// One valid file is stored first, so the last check proves that no refused name removed or added
// anything. The cases cover upper case and "_" in ids, versions that begin with ".", hidden or
// empty segments, "..", absolute paths and backslashes.
TEST_F(PlayedStore, RefusesNamesThatBreakTheRules) {
    EXPECT_EQ(m_played.dir, m_root / "played");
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
        SCOPED_TRACE(::testing::Message() << c.id << " " << c.version << " " << c.file);
        EXPECT_FALSE(played_cache_path(m_played, c.id, c.version, c.file));
        EXPECT_FALSE(played_file_exists(m_played, c.id, c.version, c.file));
        // A refused name must start no fetch; this is checked right after each call, before any
        // fetch could end.
        played_file(m_played, c.id, c.version, c.file, url("/x"));
        EXPECT_EQ(fetches_running(), 0u);
    }
    EXPECT_FALSE(played_game_dir(m_played, "abc", ".."));
    EXPECT_FALSE(played_game_dir(m_played, "ABC", "1.0"));
    // Waiting first and then asking the site proves that no request went out even later, from a
    // worker.
    wait_for_fetches();
    EXPECT_EQ(paths_asked(), std::vector<std::string>{});
    // Refused names touched nothing: the one stored file is still there.
    EXPECT_EQ(files(), std::vector<std::string>{"played/abc/1.0/ok.js"});
}

TEST_F(PlayedStore, KeepsOneVersionPerGame) {
    auto v1 = played_cache_path(m_played, "abc", "1.0", "a/b.png");
    ASSERT_TRUE(v1);
    EXPECT_EQ(*v1, m_root / "played" / "abc" / "1.0" / "a" / "b.png");
    // `played_cache_path` created the version folder, but a folder with no file in it does not
    // count as played files.
    EXPECT_FALSE(has_played_files(m_played, "abc", "1.0")); // an empty version folder
    write_file_via_temp(*v1, "v1");
    EXPECT_TRUE(has_played_files(m_played, "abc", "1.0"));
    EXPECT_EQ(played_file_exists(m_played, "abc", "1.0", "a/b.png"), *v1);
    EXPECT_FALSE(played_file_exists(m_played, "abc", "1.0", "a")); // a folder is not a file
    // A second game, to show that a new version of "abc" leaves other games alone.
    ASSERT_TRUE(played_cache_path(m_played, "other", "1.0", "x.js"));

    // Preparing the next version removes the first even before anything of the second is stored.
    ASSERT_TRUE(played_cache_path(m_played, "abc", "2.0", "c.js"));
    EXPECT_FALSE(fs::exists(m_root / "played" / "abc" / "1.0"));
    EXPECT_TRUE(fs::is_directory(m_root / "played" / "abc" / "2.0"));
    EXPECT_TRUE(fs::is_directory(m_root / "played" / "other" / "1.0"));

    // Forgetting removes the whole folder of the game, not just its current version.
    forget_played_game(m_played, "abc");
    EXPECT_FALSE(fs::exists(m_root / "played" / "abc"));
    EXPECT_TRUE(fs::exists(m_root / "played" / "other"));
}

// Stalled bodies keep the first fetch running when the second call comes, so the second call finds
// the path in the fetching set and starts nothing.
TEST_F(PlayedStore, FetchesAFileOnceHoweverOftenItIsAskedFor) {
    std::string const music = "/api/hosted-version/abc/1.0/music.ogg";
    fs::path const path = m_root / "played" / "abc" / "1.0" / "music.ogg";
    answer_with({200, {}, "audio", {}, 0});
    m_site.stall_bodies();
    played_file(m_played, "abc", "1.0", "music.ogg", url(music));
    played_file(m_played, "abc", "1.0", "music.ogg", url(music));
    EXPECT_TRUE(fetching(path));
    EXPECT_EQ(fetches_running(), 1u);
    m_site.release_bodies();
    wait_for_fetches();
    // Exactly one request reached the site for the two calls.
    EXPECT_EQ(paths_asked(), std::vector<std::string>{music});
    EXPECT_EQ(read_file(path).value_or(""), "audio");

    // Once the fetch has ended, a new request fetches again.
    played_file(m_played, "abc", "1.0", "music.ogg", url(music));
    wait_for_fetches();
    EXPECT_EQ(paths_asked().size(), 2u);
    // Only the final file remains: the refetch left no temporary file beside it.
    EXPECT_EQ(files(), std::vector<std::string>{"played/abc/1.0/music.ogg"});
}

// With bodies stalled, the first four of the ten calls start fetches and the other six are dropped
// rather than queued, so after release only four files exist.
TEST_F(PlayedStore, RunsAFewFetchesAtOnceAndStartsNoMoreMeanwhile) {
    answer_with({200, {}, "data", {}, 0});
    m_site.stall_bodies();
    for (int i = 0; i < 10; ++i)
        played_file(m_played, "abc", "1.0", "f" + std::to_string(i) + ".bin", url("/f" + std::to_string(i)));
    EXPECT_EQ(fetches_running(), MAX_PLAYED_FETCHES);
    m_site.release_bodies();
    wait_for_fetches();
    EXPECT_EQ(files().size(), MAX_PLAYED_FETCHES);
}

// Each case starts from an empty folder with a new answer; `stored` says whether exactly "a.bin"
// ends up holding the answer's bytes. A length padded with spaces is read, but "4x", two lengths,
// an empty body and any status other than 200 store nothing.
TEST_F(PlayedStore, StoresOnlyCompleteAnswersOfTheWholeFile) {
    struct Case {
        char const* what;
        testing::FakeResponse answer;
        bool stored;
    };
    Case const cases[] = {
        {"whole", {200, {{"content-length", " 4 "}}, "data", {}, 0}, true},
        {"empty body", {200, {}, "", {}, 0}, false},
        {"unreadable length", {200, {{"Content-Length", "4x"}}, "data", {}, 0}, false},
        {"two lengths", {200, {{"Content-Length", "4"}, {"Content-Length", "5"}}, "data", {}, 0}, false},
        {"a range", {206, {}, "data", {}, 0}, false},
        {"a redirect", {302, {}, "moved", {}, 0}, false},
        {"not found", {404, {}, "missing", {}, 0}, false},
        {"a large file, streamed", {200, {}, {}, testing::pattern_body(), 3 * 1024 * 1024}, true},
        // Without a length, only the last chunk shows that the body is whole: one that ends with its
        // connection may have been cut there.
        {"chunked", {200, {}, "data", {}, 0, false, true}, true},
        {"chunked, as long as the cap", {200, {}, {}, testing::pattern_body(), UNDECLARED_CAP, false, true}, true},
        {"chunked, beyond the cap",
         {200, {}, {}, testing::pattern_body(), UNDECLARED_CAP + 1, false, true},
         false},
        {"chunked, cut before its last chunk",
         {200, {}, {}, testing::pattern_body(), UNDECLARED_CAP, false, true, UNDECLARED_CAP / 2},
         false},
        {"ended by its connection", {200, {}, "data", {}, 0, true}, false},
        {"ended by its connection, cut half-way",
         {200, {}, {}, testing::pattern_body(), UNDECLARED_CAP, true, false, UNDECLARED_CAP / 2},
         false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_root);
        answer_with(c.answer);
        played_file(m_played, "abc", "1.0", "a.bin", url("/a.bin"));
        wait_for_fetches();
        fs::path const path = m_root / "played" / "abc" / "1.0" / "a.bin";
        if (c.stored) {
            EXPECT_EQ(files(), std::vector<std::string>{"played/abc/1.0/a.bin"});
            // Generated bodies are compared with the pattern from offset 0, as long as the
            // generated size.
            std::string const want =
                c.answer.generator ? testing::pattern_bytes(0, c.answer.generated_size) : c.answer.body;
            EXPECT_TRUE(read_file(path).value_or("") == want);
        } else {
            EXPECT_EQ(files(), std::vector<std::string>{});
        }
    }
}

// With a 1-second low-speed time and every 5000-byte body held back, each of the four fetches
// brings less than `PLAYED_LOW_SPEED_BYTES` a second, so all end and store nothing while the site
// still holds their bodies.
TEST_F(PlayedStore, FetchesThatStallEndAndFreeTheirPlaces) {
    m_played.low_speed_time = std::chrono::seconds(1);
    answer_with({200, {}, testing::pattern_bytes(0, 5000), {}, 0});
    m_site.stall_bodies();
    for (std::size_t i = 0; i < MAX_PLAYED_FETCHES; ++i)
        played_file(m_played, "abc", "1.0", "f" + std::to_string(i), url("/f" + std::to_string(i)));
    EXPECT_EQ(fetches_running(), MAX_PLAYED_FETCHES);
    wait_for_fetches(); // while the site still holds every body
    EXPECT_EQ(files(), std::vector<std::string>{});
    m_site.release_bodies();

    // The freed places let a later fetch start, and it stores its file now that bodies flow.
    played_file(m_played, "abc", "1.0", "later", url("/later"));
    wait_for_fetches();
    EXPECT_EQ(files(), std::vector<std::string>{"played/abc/1.0/later"});
}

// Each fault is set on the fake site before the fetch: a declared length 10 bytes more than the
// body, a connection dropped after 1000 bytes, and the status replaced by 503.
TEST_F(PlayedStore, StoresNothingOfABrokenTransfer) {
    struct Case {
        char const* what;
        std::function<void(testing::FakeSite&)> fault;
    };
    Case const cases[] = {
        {"shorter than declared", [](testing::FakeSite& site) { site.misdeclare_length(+10); }},
        {"dropped midway", [](testing::FakeSite& site) { site.drop_after(1000); }},
        {"a server error", [](testing::FakeSite& site) { site.override_status(503); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_root);
        answer_with({200, {}, testing::pattern_bytes(0, 5000), {}, 0});
        c.fault(m_site);
        played_file(m_played, "abc", "1.0", "a.bin", url("/a.bin"));
        wait_for_fetches();
        EXPECT_EQ(files(), std::vector<std::string>{});
    }
    // And a site that can't be reached.
    fs::remove_all(m_root);
    // A refused connection must still take the fetch out of the fetching set, or
    // `wait_for_fetches` fails.
    played_file(m_played, "abc", "1.0", "a.bin", "http://127.0.0.1:1/a.bin");
    wait_for_fetches();
    EXPECT_EQ(files(), std::vector<std::string>{});
}

// A played file is never seen half-written under its own name, even after a crash: both a fetched file and a
// kept copy are synced under a temporary name beside it and renamed into place.
TEST_F(PlayedStore, FilesAreSyncedUnderATemporaryNameAndRenamedIntoPlace) {
    // The fetch writes on the run time's threads.
    quorvel::test::FileWriteLog log(quorvel::test::FileWriteLog::Threads::every);
    answer_with({200, {}, "audio", {}, 0});
    played_file(m_played, "abc", "1.0", "music.ogg", url("/music.ogg"));
    wait_for_fetches();
    fs::path const fetched = m_root / "played" / "abc" / "1.0" / "music.ogg";
    ASSERT_EQ(read_file(fetched).value_or(""), "audio");
    // An empty report means the log saw the file written only under a temporary name, synced and
    // renamed into place.
    EXPECT_EQ(log.check_atomic_write(fetched), "");

    fs::path const kept = m_root / "kept" / "page.json";
    // The kept copy lies outside the played folder: `write_file_via_temp` takes any path and
    // creates the missing folders.
    write_file_via_temp(kept, "{}");
    EXPECT_EQ(log.check_atomic_write(kept), "");
}

TEST_F(PlayedStore, WritesThroughATemporaryFileAndLeavesNoneBehind) {
    fs::path const path = m_root / "kept" / "deep" / "page.json";
    // The second write replaces the first through another temporary file.
    write_file_via_temp(path, "first");
    write_file_via_temp(path, "second");
    EXPECT_EQ(read_file(path).value_or(""), "second");

    // A failed write leaves the file as it was and no temporary file: here the target is a folder.
    fs::create_directories(m_root / "kept" / "folder" / "inside");
    // The target is a non-empty folder, so renaming over it fails and the temporary file must be
    // removed.
    write_file_via_temp(m_root / "kept" / "folder", "x");
    // And here its parent is a file.
    write_file_via_temp(path / "below", "x");
    EXPECT_EQ(files(), std::vector<std::string>{"kept/deep/page.json"});
    EXPECT_EQ(read_file(path).value_or(""), "second");
}

} // namespace
} // namespace quorvel::played
