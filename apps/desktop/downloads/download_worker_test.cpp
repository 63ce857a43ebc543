/*
 * Tests drive game installs end to end against a fake site held in a QueueWorld, starting each job
 * through game_install and waiting for its answer. They then check the answer, the files left
 * under the games folder, the requests the site logged, the pauses the sleeper took and the states
 * the recorder saw. The Worker fixture gives each test a fresh temporary folder, a fresh world and
 * a package holding a 300000-byte file. Resume, retry, verify and commit paths are forced with
 * leftover partial files, status overrides, dropped or stalled bodies and step hooks. Other tests
 * check the resume record format and the retry pause table directly, and two spawn a probe process
 * to check crash safety and a full disk.
 */
#include "apps/desktop/downloads/download_worker.hpp"

#include "apps/desktop/downloads/download_saved.hpp"
#include "apps/desktop/downloads/download_test_support.hpp"
#include "apps/desktop/downloads/game_commands.hpp"
#include "apps/desktop/games/package_install.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <fstream>
#include <future>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>

namespace quorvel::downloads {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeRequest;
using testing::FakeResponse;

class Worker : public ::testing::Test {
  protected:
    // Starts "game_install" and gives its future answer.
    std::future<Result<games::Installed>> install(std::optional<Source> source, std::string version = "1.0.0",
                                                  std::map<std::string, std::string> notes = {}) {
        // The promise is held through a shared pointer owned by the callback, so it stays alive
        // when the answer arrives on another thread after install has returned.
        auto promise = std::make_shared<std::promise<Result<games::Installed>>>();
        auto future = promise->get_future();
        game_install(*world.downloads,
                     GameInstallRequest{"g", std::move(version), std::move(source), false, notes},
                     [promise](Result<games::Installed> r) { promise->set_value(std::move(r)); });
        return future;
    }
    // Waits at most 20 s, so a job that never answers becomes a failed Result with that message
    // instead of a test that blocks forever.
    static Result<games::Installed> answer(std::future<Result<games::Installed>> future) {
        if (future.wait_for(20s) != std::future_status::ready)
            return fail("no answer within 20 s");
        return future.get();
    }
    // Success maps to "<installed>", so one string comparison can check either outcome, as the
    // disk-size cases do with an empty expected error.
    static std::string error_of(Result<games::Installed> const& r) {
        return r ? "<installed>" : r.error().message();
    }

    // Only adjacent repeats are collapsed: queued, downloading, downloading, verifying gives
    // queued, downloading, verifying. Repeats further apart stay, so each retry still shows as a
    // waiting, downloading pair.
    std::vector<std::string> states() {
        std::vector<std::string> out;
        for (auto const& s : world.recorder.statuses()) {
            std::string const state = s["state"].get<std::string>();
            if (out.empty() || out.back() != state)
                out.push_back(state);
        }
        return out;
    }
    fs::path part() { return partial_package_path(world.games_dir, "g", "1.0.0"); }
    fs::path meta() { return resume_record_path(world.games_dir, "g", "1.0.0"); }
    // A resume record is written only when an ETag is given, so nullopt leaves a partial file with
    // no record at all. A failed ASSERT here returns only from this helper.
    void leave_partial(std::string const& bytes, std::optional<std::string> etag) {
        fs::create_directories(part().parent_path());
        ASSERT_TRUE(write_file_atomic(part(), bytes));
        if (etag) {
            ASSERT_TRUE(write_file_atomic(meta(), write_download_meta({*etag})));
        }
    }
    // Keeps only the requests for one path, by default the package that serve_package sets up, so
    // note and API requests don't change the counts.
    std::vector<FakeRequest> package_requests(std::string const& path = "/dl/games/g/pkg.zip") {
        std::vector<FakeRequest> out;
        for (auto const& r : world.site.requests()) {
            if (r.path == path)
                out.push_back(r);
        }
        return out;
    }

    games::test::TempFolder root;
    // Declared after root, so root's folder exists when world is built from its path; members are
    // built in declaration order.
    test::QueueWorld world{root.path()};
    // The one 300000-byte file makes the package big enough that the 100000-byte partials and the
    // 120000-byte break used below fall inside it.
    std::string const package =
        games::test::game_package("g", "1.0.0", {{"dist/big.bin", std::string(300000, 'b'), {}}});
};

TEST_F(Worker, DownloadsVerifiesInstallsKeepsNotesAndCommits) {
    Source const source = world.serve_package("g", package);
    // The en note has a release, default has one, fr has an empty list and de's path is never
    // served. The answer keeps only "" and "en", so empty and missing documents are left out. The
    // unnamed language is saved as default.json.
    world.site.add_static("/api/hosted-notes/g/1.0.0/en", R"({"releases":[{}],"x":1})");
    world.site.add_static("/api/hosted-notes/g/1.0.0/default", R"({"releases":[{"v":"1"}]})");
    world.site.add_static("/api/hosted-notes/g/1.0.0/fr", R"({"releases":[]})");
    auto const done = answer(install(source, "1.0.0",
                                     {{"en", "/api/hosted-notes/g/1.0.0/en"},
                                      {"", "/api/hosted-notes/g/1.0.0/default"},
                                      {"fr", "/api/hosted-notes/g/1.0.0/fr"},
                                      {"de", "/api/hosted-notes/g/1.0.0/missing"}}));
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(*done,
              (games::Installed{"g", "1.0.0", "g", "dist/index.html", std::nullopt, "1.0.0", {"", "en"}}));

    fs::path const game = world.games_dir / "g";
    EXPECT_EQ(games::read_installed(game / games::INSTALL_RECORD), *done);
    EXPECT_EQ(read_file(game / "1.0.0/.notes/en.json").value(), R"({"releases":[{}],"x":1})");
    EXPECT_TRUE(fs::exists(game / "1.0.0/.notes/default.json"));
    EXPECT_FALSE(fs::exists(game / "1.0.0/.notes/fr.json"));
    // After the commit the download folder and the saved job list are both gone or empty, and the
    // in-memory installed map holds the same record as the file.
    EXPECT_FALSE(fs::exists(game / DOWNLOAD_FOLDER));
    EXPECT_EQ(read_file(world.games_dir / DOWNLOADS_FILE).value(), "[]");
    EXPECT_EQ(world.games->installed.snapshot().at("g"), *done);

    EXPECT_EQ(states(),
              (std::vector<std::string>{"queued", "downloading", "verifying", "installing", "done"}));
    auto const last = world.recorder.statuses().back();
    EXPECT_EQ(last["received"], package.size());
    EXPECT_EQ(last["total"], package.size());
    // The last progress report goes back to none with 0, so nothing is shown as in progress once
    // the job is done.
    EXPECT_EQ(world.recorder.progress().back(), (QueueProgress{QueueProgress::State::none, 0}));
}

TEST_F(Worker, ResumesAPartialFileOnlyWithItsOwnUnchangedETag) {
    struct Case {
        char const* what;
        std::optional<std::string> saved_etag; // none: no resume record
        std::string server_etag;
        bool expect_range;
    };
    // Where the saved and server ETags differ, the kept bytes are all 'o'. The Range and If-Range
    // are still sent, and the install succeeds only if the server's whole answer replaces them.
    Case const cases[]{
        {"same weak ETag: resumed", "W/\"abc\"", "W/\"abc\"", true},
        {"changed ETag: whole file again", "\"old\"", "\"new\"", true},
        {"no resume record: whole file", std::nullopt, "\"v\"", false},
        {"null ETag: whole file", "", "\"v\"", false},
        {"ETag with a line break: never sent", "\"a\"\r\nX-Evil: 1", "\"a\"", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        world.site.clear_requests();
        world.site.add_static("/dl/games/g/pkg.zip", package, {}, c.server_etag);
        Source const source{world.package_url("g"), package.size(), games::test::sha256_of(package)};
        // With 100000 bytes kept, a resumed request must ask for "bytes=100000-".
        std::size_t const have = 100000;
        // A changed server file gives other bytes before the cut: what is kept must never be mixed with it.
        std::string const old_bytes =
            c.saved_etag == c.server_etag ? package.substr(0, have) : std::string(have, 'o');
        // An empty saved ETag stands for a record whose etag is JSON null, written by hand; such a
        // record must not lead to a ranged request.
        if (c.saved_etag && c.saved_etag->empty()) {
            leave_partial(old_bytes, std::nullopt);
            ASSERT_TRUE(write_file_atomic(meta(), R"({"etag":null})"));
        } else {
            leave_partial(old_bytes, c.saved_etag);
        }
        auto const done = answer(install(source));
        ASSERT_TRUE(done) << done.error().message();
        auto const requests = package_requests();
        ASSERT_EQ(requests.size(), 1u);
        if (c.expect_range) {
            EXPECT_EQ(requests[0].header("Range"), "bytes=100000-");
            EXPECT_EQ(requests[0].header("If-Range"), *c.saved_etag);
        } else {
            EXPECT_EQ(requests[0].header("Range"), std::nullopt);
            EXPECT_EQ(requests[0].header("If-Range"), std::nullopt);
        }
        // Each case starts clean: the game's folder and the installed map are cleared, so the next
        // install is not answered as already done.
        fs::remove_all(world.games_dir / "g");
        world.games->installed.with_lock([](auto& m) { m.clear(); });
    }
}

// The partial has 5000 bytes and a record with the server's ETag, so the worker resumes. Its first
// ranged request gets a 206 whose Content-Range starts at 0 instead of 5000.
TEST_F(Worker, A206ThatDoesNotContinueTheFileIsNotAppended) {
    leave_partial(package.substr(0, 5000), "\"v\"");
    std::atomic<int> calls{0};
    world.site.add_handler("/dl/games/g/pkg.zip", [&](FakeRequest const& r) {
        FakeResponse out;
        out.headers = {{"ETag", "\"v\""}};
        // Only the first call, and only if it carries a Range, gets the misleading 206; later
        // calls get a plain answer with the whole package.
        if (calls++ == 0 && r.header("Range")) {
            // Claims to be the asked-for part but starts at 0.
            out.status = 206;
            out.headers.emplace_back("Content-Range", "bytes 0-" + std::to_string(package.size() - 1) + "/" +
                                                          std::to_string(package.size()));
        }
        out.body = package;
        return out;
    });
    auto const done =
        answer(install(Source{world.package_url("g"), package.size(), games::test::sha256_of(package)}));
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(calls.load(), 2);
    // One retry with the first pause, 2 s, and the second attempt has no Range, so the kept 5000
    // bytes were dropped rather than joined with the wrong part.
    EXPECT_EQ(world.sleeper.pauses(), (std::vector<std::chrono::seconds>{2s}));
    auto const requests = package_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Range"), std::nullopt) << "the second attempt starts over";
}

TEST_F(Worker, RetriesServerErrorsWithGrowingPausesThenFinishes) {
    Source const source = world.serve_package("g", package);
    // The next five package answers are 503, then the site serves normally.
    world.site.override_status(503, 5);
    auto const done = answer(install(source));
    ASSERT_TRUE(done) << done.error().message();
    // Pauses follow retry_pause: 2, 5 and 15 s, then a cap of 60 s for the fourth and fifth retry.
    EXPECT_EQ(world.sleeper.pauses(), (std::vector<std::chrono::seconds>{2s, 5s, 15s, 60s, 60s}));
    std::vector<std::string> expected{"queued"};
    for (int i = 0; i < 5; ++i) {
        expected.push_back("waiting");
        expected.push_back("downloading");
    }
    for (auto s : {"verifying", "installing", "done"})
        expected.push_back(s);
    EXPECT_EQ(states(), expected);
}

TEST_F(Worker, BrokenBodiesAreResumedWhereTheyStopped) {
    Source const source = world.serve_package("g", package);
    // The first body is cut after 120000 bytes. The second request must resume from there with the
    // ETag that serve_package gives, "v1", as If-Range.
    world.site.drop_after(120000);
    auto done = answer(install(source));
    ASSERT_TRUE(done) << done.error().message();
    auto requests = package_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Range"), std::nullopt);
    EXPECT_EQ(requests[1].header("Range"), "bytes=120000-");
    EXPECT_EQ(requests[1].header("If-Range"), "\"v1\"");

    // A body shorter than its declared length is a pause and another attempt, not a failure; here the file is
    // whole after it, so the next attempt goes to the check without a request.
    fs::remove_all(world.games_dir / "g");
    world.site.clear_requests();
    // The answer now declares 50 bytes more than it sends. The sleeper's pauses add up across both
    // halves of the test, so a count of 2 means this half added exactly one.
    world.site.misdeclare_length(+50);
    done = answer(install(source));
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(package_requests().size(), 1u);
    EXPECT_EQ(world.sleeper.pauses().size(), 2u);
}

TEST_F(Worker, ABodyOfManyBatchesIsCheckedByTheDigestTakenAsItWasWritten) {
    // Small batches, so that the hashing runs behind the writes, and a break half-way, so that the digest is
    // carried into the resumed answer. The package ends in a comment that nothing reads; a byte of it is
    // changed on disk once the transfer has ended, so that a check that read the file again would find the
    // download damaged and fetch it once more.
    world.env->write_batch = 16u << 10;
    std::string bytes =
        games::test::game_package("g", "1.0.0", {{"dist/big.bin", testing::pattern_bytes(0, 1 << 20), {}}});
    std::string const comment = "the end of the package";
    // With no comment, the end-of-central-directory record is the last 22 bytes and starts with
    // the PK\5\6 signature.
    ASSERT_EQ(bytes.substr(bytes.size() - 22, 4), std::string("PK\5\6"));
    // The record's last two bytes are the comment length. The low byte is set to 22, the length of
    // "the end of the package", and the high byte stays 0 because the package had no comment.
    bytes[bytes.size() - 2] = static_cast<char>(comment.size());
    bytes += comment;
    Source const source = world.serve_package("g", bytes);
    world.site.drop_after(bytes.size() / 2);
    // When the worker reaches the "verify" step, the last byte on disk, inside the comment, is
    // changed to '!'. Two requests in all show the check used the digest taken while writing and
    // did not fetch a third time.
    world.env->step_reached = [this](std::string_view step) {
        if (step != "verify")
            return;
        std::fstream file(part(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(-1, std::ios::end);
        file.put('!');
    };
    auto const done = answer(install(source));
    ASSERT_TRUE(done) << done.error().message();
    auto const requests = package_requests();
    ASSERT_EQ(requests.size(), 2u);
    // The break at half the body moves the resume point to bytes.size() / 2.
    EXPECT_EQ(requests[1].header("Range"), "bytes=" + std::to_string(bytes.size() / 2) + "-");
    EXPECT_EQ(read_file(world.games_dir / "g/1.0.0/dist/big.bin").value(),
              testing::pattern_bytes(0, 1 << 20));
}

TEST_F(Worker, A416DropsThePartialFileAndStartsOver) {
    // Without a source the site's own package is fetched; the partial file is longer than the package.
    world.site.add_static("/api/hosted-package/g/1.0.0", package, {}, "\"v\"");
    leave_partial(package + "extra", "\"v\"");
    auto const done = answer(install(std::nullopt));
    ASSERT_TRUE(done) << done.error().message();
    auto const requests = package_requests("/api/hosted-package/g/1.0.0");
    ASSERT_EQ(requests.size(), 2u);
    // The second request has no Range and there is one 2 s pause, so the too-long partial file was
    // dropped and the download started over.
    EXPECT_EQ(requests[1].header("Range"), std::nullopt);
    EXPECT_EQ(world.sleeper.pauses(), (std::vector<std::chrono::seconds>{2s}));
}

TEST_F(Worker, StatusesThatCantBeRetriedFailTheJobWithTheirNames) {
    struct Case {
        int status;
        char const* text;
    };
    // The message names the status and its reason phrase; 499 has no phrase and shows "<unknown
    // status code>".
    Case const cases[]{{302, "The site couldn't send this game (302 Found)."},
                       {404, "The site couldn't send this game (404 Not Found)."},
                       {499, "The site couldn't send this game (499 <unknown status code>)."}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.status);
        Source const source = world.serve_package("g", package);
        leave_partial("half", "\"v1\"");
        world.site.override_status(c.status);
        auto const done = answer(install(source));
        EXPECT_EQ(error_of(done), c.text);
        auto const last = world.recorder.statuses().back();
        EXPECT_EQ(last["state"], "failed");
        EXPECT_EQ(last["error"], c.text);
        // A refused status also deletes the partial file and its resume record, so a later try
        // starts from nothing.
        EXPECT_FALSE(fs::exists(part()));
        EXPECT_FALSE(fs::exists(meta()));
    }
    // None of these statuses is retried, so no pause is taken in any case.
    EXPECT_TRUE(world.sleeper.pauses().empty());
}

TEST_F(Worker, ADamagedDownloadIsFetchedOnceMoreAndTwiceDamagedFails) {
    std::string damaged = package;
    // One byte in the middle is flipped by XOR with 0x55, which keeps the length but breaks the
    // digest.
    damaged[damaged.size() / 2] ^= 0x55;
    Source const source{world.package_url("g"), package.size(),
                        to_lower_ascii(games::test::sha256_of(package))};
    for (int bad : {1, 2}) {
        SCOPED_TRACE(bad);
        std::atomic<int> calls{0};
        world.site.add_handler("/dl/games/g/pkg.zip", [&, bad](FakeRequest const&) {
            FakeResponse out;
            out.body = calls++ < bad ? damaged : package;
            return out;
        });
        Source upper = source;
        // The expected digest is sent in upper case, so the check must compare hex digests without
        // regard to case.
        for (auto& ch : upper.sha256)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        auto const done = answer(install(upper));
        if (bad == 1) {
            EXPECT_TRUE(done) << error_of(done);
        } else {
            EXPECT_EQ(error_of(done), "The download was damaged twice. Check your connection and try again.");
        }
        // Both cases make exactly two calls: one damaged answer is fetched once more, and a second
        // damaged answer fails with no third try.
        EXPECT_EQ(calls.load(), 2);
        fs::remove_all(world.games_dir / "g");
    }
}

TEST_F(Worker, AFullPartialFileGoesToTheCheckWithoutARequest) {
    Source const source = world.serve_package("g", package);
    // The partial file already holds the whole package and has no resume record; it goes straight
    // to the digest check, so no request is made.
    leave_partial(package, std::nullopt);
    auto const done = answer(install(source));
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_TRUE(package_requests().empty());
}

TEST_F(Worker, AnAnswerWithoutLengthIsNeverWrittenPastTheSourcesSize) {
    struct Case {
        std::string name;
        std::uint64_t extra; // bytes the server sends after the package
        std::string error;   // "" for an install
    };
    Case const cases[]{
        {"the package exactly", 0, ""},
        {"8 MiB more", 8 << 20, "The download was damaged twice. Check your connection and try again."}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses its own folder and world, so requests and pauses of the other case and of
        // the fixture's world are kept apart.
        games::test::TempFolder box;
        test::QueueWorld w{box.path()};
        std::string const body = package;
        fs::path const part = partial_package_path(w.games_dir, "g", "1.0.0");
        auto largest = std::make_shared<std::atomic<std::uint64_t>>(0);
        w.site.add_handler("/dl/games/g/pkg.zip", [&, largest](FakeRequest const&) {
            FakeResponse r;
            r.without_length = true;
            // The answer has no declared length and runs body.size() + extra bytes: the package,
            // then 'x' filler.
            r.generated_size = body.size() + c.extra;
            r.generator = [&, largest](std::uint64_t offset, std::span<char> out) {
                std::error_code ec;
                // Each time the generator is called it records the largest size of the partial
                // file seen so far; it must never pass the package size given by the source.
                auto const on_disk = fs::file_size(part, ec);
                if (!ec && on_disk > largest->load())
                    largest->store(on_disk);
                for (std::size_t i = 0; i < out.size(); ++i)
                    out[i] = offset + i < body.size() ? body[offset + i] : 'x';
            };
            return r;
        });
        Source const source{w.package_url("g"), body.size(), games::test::sha256_of(body)};
        auto promise = std::make_shared<std::promise<Result<games::Installed>>>();
        auto future = promise->get_future();
        game_install(*w.downloads, GameInstallRequest{"g", "1.0.0", source, false, {}},
                     [promise](Result<games::Installed> r) { promise->set_value(std::move(r)); });
        auto const result = answer(std::move(future));
        EXPECT_EQ(error_of(result), c.error.empty() ? "<installed>" : c.error);
        EXPECT_LE(largest->load(), body.size());
    }
}

TEST_F(Worker, AStalledReleaseNotesRequestDoesNotHoldTheInstall) {
    // Notes get 200 ms. The de handler blocks for up to 30 s until it is released, so the install
    // must answer without it.
    world.env->notes_time_limit = 200ms;
    Source const source = world.serve_package("g", package);
    world.site.add_static("/api/hosted-notes/g/1.0.0/en", R"({"releases":[{}]})");
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    world.site.add_handler("/api/hosted-notes/g/1.0.0/de", [released](FakeRequest const&) {
        released.wait_for(30s);
        return FakeResponse{200, {}, R"({"releases":[{}]})", {}, 0, false};
    });
    auto const done = answer(install(
        source, "1.0.0", {{"de", "/api/hosted-notes/g/1.0.0/de"}, {"en", "/api/hosted-notes/g/1.0.0/en"}}));
    // Released only after the answer, so the blocked handler can return and the site can stop.
    release->set_value();
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->notes, (std::vector<std::string>{"en"}))
        << "the stalled document is left out, the next kept";
    EXPECT_EQ(states().back(), "done");
    // Once done, the job is no longer listed among the downloads.
    EXPECT_FALSE(find_download(*world.downloads, "g"));
}

TEST_F(Worker, TheWorkersOwnCommitWaitsForTheGamesGate) {
    Source const source = world.serve_package("g", package);
    // The game's commit gate is claimed before the job starts, so the worker's commit has to wait.
    // Resetting the optional later releases the claim.
    std::optional<games::CommitGate::Claim> held(world.games->commits.claim("g"));
    auto pending = install(source);
    // The job reaches its commit and must wait there while something else changes the game's folder.
    auto const deadline = std::chrono::steady_clock::now() + 20s;
    // Polls every 1 ms until a commit waits at the gate, the job answers, or 20 s pass, whichever
    // comes first.
    while (world.games->commits.waiting_for_testing() == 0 &&
           pending.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(world.games->commits.waiting_for_testing(), 1u);
    EXPECT_NE(pending.wait_for(0s), std::future_status::ready) << "the commit went past the game's gate";
    EXPECT_FALSE(fs::exists(world.games_dir / "g" / games::INSTALL_RECORD));
    held.reset();
    auto const done = answer(std::move(pending));
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(games::read_installed(world.games_dir / "g" / games::INSTALL_RECORD), *done);
}

TEST_F(Worker, CancelEndsAPauseAndAStalledBodyAtOnce) {
    // During a pause that would last a minute.
    world.sleeper.hold(true);
    world.site.add_handler("/dl/games/g/busy.zip", [](FakeRequest const&) {
        FakeResponse busy;
        busy.status = 503;
        return busy;
    });
    auto paused =
        install(Source{world.package_url("g", "busy.zip"), package.size(), games::test::sha256_of(package)});
    // Waits until the first pause has begun, so the cancel lands during the pause rather than
    // during a request.
    ASSERT_TRUE(world.sleeper.wait_for_pauses(1));
    auto const t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(game_cancel(*world.downloads, "g"), Json(nullptr));
    EXPECT_EQ(error_of(answer(std::move(paused))), "cancelled");
    // Cancelling must end the pause at once, well under the 60 s cap, and leave the last state as
    // cancelled.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(world.recorder.statuses().back()["state"], "cancelled");

    // During a body the server holds back.
    world.serve_package("g", package);
    world.site.stall_bodies();
    world.sleeper.hold(false);
    world.site.clear_requests();
    auto stalled = install(Source{world.package_url("g"), package.size(), games::test::sha256_of(package)});
    ASSERT_TRUE(world.site.wait_for_requests(1));
    // The head and part of the body get through while the rest is held back, so the cancel lands
    // while the body is being read.
    std::this_thread::sleep_for(50ms); // let the head arrive; the body is held
    auto const t1 = std::chrono::steady_clock::now();
    game_cancel(*world.downloads, "g");
    EXPECT_EQ(error_of(answer(std::move(stalled))), "cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 1s);
    // Releases the held bodies so the site's handler can finish after the job is gone.
    world.site.release_bodies();
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(world.games_dir / "g" / DOWNLOAD_FOLDER));
    EXPECT_TRUE(download_record_list(*world.downloads).empty());
}

TEST(DownloadMeta, IsReadLenientlyAndWrittenCompactly) {
    struct Case {
        std::string_view bytes;
        // Two levels of optional: the outer one is empty when the bytes can't be read, the inner
        // one when the etag is null or absent.
        std::optional<std::optional<std::string>> etag; // outer none: unreadable
    };
    // A one-string array is read as the etag, extra keys are ignored, and a number as the etag
    // makes the whole record unreadable.
    Case const cases[]{{R"({"etag":"\"x\""})", std::optional<std::string>("\"x\"")},
                       {R"({"etag":null,"more":1})", std::optional<std::string>()},
                       {R"({})", std::optional<std::string>()},
                       {R"(["W/\"y\""])", std::optional<std::string>("W/\"y\"")},
                       {R"({"etag":5})", std::nullopt},
                       {"not json", std::nullopt}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto const meta = read_download_meta(c.bytes);
        EXPECT_EQ(meta ? std::optional<std::optional<std::string>>(meta->etag) : std::nullopt, c.etag);
    }
    EXPECT_EQ(write_download_meta({"\"x\""}), R"({"etag":"\"x\""})");
    EXPECT_EQ(write_download_meta({}), R"({"etag":null})");
    // Retry number 0 waits 2 s; numbers 3 and up all wait the 60 s cap.
    EXPECT_EQ(retry_pause(0), 2s);
    EXPECT_EQ(retry_pause(3), 60s);
    EXPECT_EQ(retry_pause(40), 60s);
}

// Runs the crash probe and gives how it ended: its exit code, or 128 + the signal that stopped it.
int run_probe(std::vector<std::string> args, std::optional<std::string> crash_at,
              std::vector<std::string> extra_env = {}) {
    // The probe gets this process's environment, then the extra entries, then QV_CRASH_AT when a
    // crash point is named.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    if (crash_at)
        env.push_back("QV_CRASH_AT=" + *crash_at);
    // The probe's path becomes argv[0], which posix_spawn also uses as the program to run.
    args.insert(args.begin(), QV_DOWNLOAD_CRASH_PROBE);
    // argv and envp point into the strings of args and env, so neither vector may change until the
    // spawn is done.
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    // -1 means the probe could not be started, apart from any exit code it could give.
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A probe killed by SIGKILL, signal 9, gives 137.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

TEST(CrashSafety, AKilledProcessAlwaysEndsInstalledAfterARestart) {
    testing::FakeSite site;
    // Big enough for many chunks; stored, so unpacking takes its time too.
    std::string const package =
        games::test::game_package("g", "1.0.0",
                                  {{"dist/big.bin", testing::pattern_bytes(0, 3 << 20), {}},
                                   {"dist/more.bin", testing::pattern_bytes(7, 1 << 20), {}}});
    site.add_static("/dl/games/g/pkg.zip", package, {}, "\"p1\"");
    // Probe arguments after the games folder and site URL: game id, version, package URL, size in
    // bytes and SHA-256.
    std::vector<std::string> const job{"g", "1.0.0", site.url() + "/dl/games/g/pkg.zip",
                                       std::to_string(package.size()), games::test::sha256_of(package)};
    // An older version is installed first, so that the update's commit also removes a version folder.
    std::string const older = games::test::game_package("g", "0.9");
    site.add_static("/dl/games/g/old.zip", older, {}, "\"p0\"");
    std::vector<std::string> const older_job{"g", "0.9", site.url() + "/dl/games/g/old.zip",
                                             std::to_string(older.size()), games::test::sha256_of(older)};
    // Each point names a step and which time it is reached, from writing the resume record through
    // chunks, checking, unpacking and commit. The probe is killed there.
    char const* const points[]{"resume-record:1", "chunk:1",       "chunk:2",    "verify:1",
                               "install:1",       "installed:1",   "commit:1",   "commit-file:1",
                               "commit-file:2",   "commit-file:3", "committed:1"};
    for (char const* point : points) {
        SCOPED_TRACE(point);
        games::test::TempFolder root;
        fs::path const games = root.path() / "games";
        std::vector<std::string> setup{games.string(), site.url()};
        setup.insert(setup.end(), older_job.begin(), older_job.end());
        // Version 0.9 is installed first without a crash, so each run is an update that must also
        // remove the old version folder.
        ASSERT_EQ(run_probe(setup, std::nullopt), 0);
        std::vector<std::string> first{games.string(), site.url()};
        first.insert(first.end(), job.begin(), job.end());
        int const crashed = run_probe(first, std::string(point));
        EXPECT_EQ(crashed, 128 + SIGKILL);

        // Whatever the moment, the records on disk are whole.
        if (auto saved = read_file(games / DOWNLOADS_FILE)) {
            EXPECT_TRUE(read_saved_list(*saved)) << *saved;
        }
        {
            // Never a lost install: the old version or the new one is there, whole.
            auto const record = games::read_installed(games / "g" / games::INSTALL_RECORD);
            ASSERT_TRUE(record);
            EXPECT_TRUE(fs::exists(games / "g" / record->dir / "dist/index.html"));
        }

        site.clear_requests();
        // A restart with no job arguments picks up the saved job and must end with 1.0.0 whole,
        // the old folder, unpacking folder and download folder gone, and the saved list empty.
        EXPECT_EQ(run_probe({games.string(), site.url()}, std::nullopt), 0);
        auto const record = games::read_installed(games / "g" / games::INSTALL_RECORD);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->version, "1.0.0");
        EXPECT_EQ(fs::file_size(games / "g/1.0.0/dist/big.bin"), 3u << 20);
        EXPECT_EQ(read_file(games / "g/1.0.0/dist/more.bin").value(), testing::pattern_bytes(7, 1 << 20));
        EXPECT_EQ(read_file(games / DOWNLOADS_FILE).value_or("[]"), "[]");
        EXPECT_FALSE(fs::exists(games / "g" / games::UNPACKING_FOLDER));
        EXPECT_FALSE(fs::exists(games / "g" / DOWNLOAD_FOLDER));
        EXPECT_FALSE(fs::exists(games / "g" / "0.9"));
        // When the kill came while writing chunks, the restart's last package request must carry a
        // Range, so the kept bytes were resumed rather than fetched again.
        if (std::string_view(point).starts_with("chunk:") && crashed != 0) {
            auto const requests = site.requests();
            ASSERT_FALSE(requests.empty());
            EXPECT_TRUE(requests.back().header("Range").has_value()) << "the partial download was resumed";
        }
    }
}

TEST(DiskFull, ADownloadThatFillsTheDiskFailsOnceAndIsNeitherSavedNorRestarted) {
    testing::FakeSite site;
    std::string const package =
        games::test::game_package("g", "1.0.0", {{"dist/big.bin", testing::pattern_bytes(0, 3 << 20), {}}});
    site.add_static("/dl/games/g/pkg.zip", package, {}, "\"p1\"");
    games::test::TempFolder root;
    fs::path const games = root.path() / "games";
    fs::path const report_file = root.path() / "report.txt";
    int const ended = run_probe(
        {games.string(), site.url(), "g", "1.0.0", site.url() + "/dl/games/g/pkg.zip",
         std::to_string(package.size()), games::test::sha256_of(package)},
        std::nullopt,
        {"QV_PROBE_DISK_BYTES=" + std::to_string(1 << 20), "QV_PROBE_REPORT=" + report_file.string()});
    ASSERT_EQ(ended, 0);
    std::map<std::string, std::string> report;
    std::istringstream lines(read_file(report_file).value());
    // A line without '=' has find return npos; npos + 1 wraps to 0, so that line becomes both its
    // own key and value.
    for (std::string line; std::getline(lines, line);) {
        auto const eq = line.find('=');
        report[line.substr(0, eq)] = line.substr(eq + 1);
    }
    SCOPED_TRACE("disk: " + report["disk"]);
    // The expected system message depends on the filesystem the probe reports: tmpfs gives "No
    // space left on device", any other gives "File too large".
    std::string const full = report["disk"] == "tmpfs" ? "No space left on device" : "File too large";
    EXPECT_EQ(report["state"], "failed");
    EXPECT_EQ(report["error"], "This computer couldn't save the download: " + full);
    EXPECT_EQ(report["saved"], "[]");
    EXPECT_EQ(report["restored"], "0");
    std::size_t package_requests = 0;
    for (auto const& r : site.requests())
        package_requests += r.path == "/dl/games/g/pkg.zip";
    EXPECT_EQ(package_requests, 1u) << "a full disk is one failure, never a loop";
}

} // namespace
} // namespace quorvel::downloads
