/*
 * Tests the download queue: the order of user and auto jobs with at most two running, joins of
 * repeated requests, refusals, cancellation, clearing of a job's files, the taskbar sum, the order
 * of status events under concurrent reports, and how often the saved list is written. The fixture
 * swaps start_worker for a hook that only records ids, so a job stays downloading until a test
 * ends it with finish_download or cancel_download. Statuses and taskbar progress are read back
 * from world.recorder, and the saved list is read from DOWNLOADS_FILE in games_dir. Some tests
 * also swap emit_all or run_blocking to delay, hold or collect sends and writes.
 */
#include "apps/desktop/downloads/download_queue.hpp"

#include "apps/desktop/downloads/download_saved.hpp"
#include "apps/desktop/downloads/download_test_support.hpp"
#include "base/files.hpp"
#include "base/files_write_log.hpp"
#include "base/json.hpp"
#include "runtime/wake_signal.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <future>
#include <set>
#include <thread>

namespace quorvel::downloads {
namespace {

namespace fs = std::filesystem;

// Builds a record with no source and no notes; `auto_` marks a job queued automatically rather
// than by the user, and the default version matches the "1.0.0" that the finish_download calls
// below pass.
Saved job(std::string id, bool auto_ = false, std::string version = "1.0.0") {
    return Saved{std::move(id), std::move(version), std::nullopt, {}, auto_};
}

// A queue whose started jobs are only recorded, so that a test decides when each one ends.
class Queue : public ::testing::Test {
  protected:
    Queue() {
        // The hook can be called from any thread that changes the queue, so the ids are kept under
        // m_mutex; nothing else runs for a started job.
        world.downloads->hooks.start_worker = [this](WorkerJob started) {
            std::lock_guard lock(m_mutex);
            m_started.push_back(started.id);
        };
    }

    // Jobs as "id:state" strings in list order, such as "j1:downloading", so that a whole queue
    // compares in one assertion.
    std::vector<std::string> order() {
        std::vector<std::string> out;
        for (auto const& s : download_record_list(*world.downloads))
            out.push_back(s.id + ":" + s.state);
        return out;
    }
    std::vector<std::string> started() {
        std::lock_guard lock(m_mutex);
        return m_started;
    }
    // "<missing>" lets a test compare an absent file as text, as the run_blocking test does before
    // its write runs.
    std::string saved_file() { return read_file(world.games_dir / DOWNLOADS_FILE).value_or("<missing>"); }

    games::test::TempFolder root;
    test::QueueWorld world{root.path(), /*workers=*/false};
    std::mutex m_mutex;
    std::vector<std::string> m_started;
};

// Two slots: j1 and j2 start at once and j3 waits.
TEST_F(Queue, UserJobsGoBeforeQueuedAutoJobsAndAtMostTwoRun) {
    Downloads& q = *world.downloads;
    ASSERT_TRUE(enqueue_download(q, job("j1"), std::nullopt));
    ASSERT_TRUE(enqueue_download(q, job("j2", true), std::nullopt));
    ASSERT_TRUE(enqueue_download(q, job("j3", true), std::nullopt));
    EXPECT_EQ(order(), (std::vector<std::string>{"j1:downloading", "j2:downloading", "j3:queued"}));
    // j2 already runs: a user job goes before the first auto job that is still queued.
    ASSERT_TRUE(enqueue_download(q, job("j4"), std::nullopt));
    ASSERT_TRUE(enqueue_download(q, job("j5", true), std::nullopt));
    EXPECT_EQ(order(), (std::vector<std::string>{"j1:downloading", "j2:downloading", "j4:queued", "j3:queued",
                                                 "j5:queued"}));
    EXPECT_EQ(started(), (std::vector<std::string>{"j1", "j2"}));

    // Ending j1 frees a slot, and the first queued job, j4, starts rather than j3.
    finish_download(q, "j1", "1.0.0", fail("boom"));
    EXPECT_EQ(started(), (std::vector<std::string>{"j1", "j2", "j4"}));
    // Nothing was reported for j1, so the failed status carries received 0, total null and the
    // failure text under "error".
    EXPECT_EQ(
        world.recorder.statuses().back(),
        parse_json(
            R"({"id":"j1","version":"1.0.0","state":"failed","received":0,"total":null,"error":"boom"})")
            .value());
}

TEST_F(Queue, AJoinedAutoJobBecomesAUserJobInPlaceAndStartsWhileAGameRuns) {
    Downloads& q = *world.downloads;
    // While a game runs, auto jobs stay queued, but user jobs still start.
    games::set_running_game(*world.games, "playing");
    ASSERT_TRUE(enqueue_download(q, job("a1", true), std::nullopt));
    ASSERT_TRUE(enqueue_download(q, job("a2", true), std::nullopt));
    EXPECT_TRUE(started().empty()) << "auto jobs wait while a game runs";
    auto const events_before = world.recorder.statuses().size();
    // A user request for the queued auto a2 makes it a user job where it stands and starts it in
    // the one free slot.
    ASSERT_TRUE(enqueue_download(q, job("a2", false), std::nullopt));
    EXPECT_EQ(world.recorder.statuses().size(), events_before) << "a join sends no event";
    EXPECT_EQ(order(), (std::vector<std::string>{"a1:queued", "a2:downloading"}));
    // A user job joined by an auto request stays a user job; a new user job goes before the queued auto a1.
    ASSERT_TRUE(enqueue_download(q, job("a2", true), std::nullopt));
    ASSERT_TRUE(enqueue_download(q, job("u3"), std::nullopt));
    EXPECT_EQ(order(), (std::vector<std::string>{"u3:downloading", "a1:queued", "a2:downloading"}));
    // With no game running, queued auto jobs may start again, but both slots are taken, so a1
    // waits.
    games::set_running_game(*world.games, std::nullopt);
    start_queued_downloads(q);
    EXPECT_EQ(started(), (std::vector<std::string>{"a2", "u3"})) << "two are active already";
    finish_download(q, "u3", "1.0.0", fail("x"));
    // Ending u3 frees a slot for a1, the last queued job.
    EXPECT_EQ(started(), (std::vector<std::string>{"a2", "u3", "a1"}));
}

TEST_F(Queue, AnotherVersionOfAQueuedGameIsRefusedAndChangesNothing) {
    Downloads& q = *world.downloads;
    ASSERT_TRUE(enqueue_download(q, job("g", false, "1.0.0"), std::nullopt));
    std::string const before = saved_file();
    bool closed = false;
    // The refused call must still answer its waiter, with an empty outcome, which sets `closed`.
    auto refused = enqueue_download(q, job("g", false, "2.0.0"),
                                    DownloadWaiter([&](std::optional<DownloadOutcome> o) { closed = !o; }));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Version 1.0.0 of this game is already downloading.");
    EXPECT_TRUE(closed);
    // The refusal leaves the saved list's text exactly as it was.
    EXPECT_EQ(saved_file(), before);

    // "Bad" is not lower case, and ".hidden" and ".." are versions starting with "."; the message
    // is the one checked_job gives for a bad id or version.
    for (auto const& [id, version] : {std::pair{"Bad", "1.0"}, {"g2", ".hidden"}, {"g2", ".."}}) {
        SCOPED_TRACE(version);
        auto const bad = enqueue_download(q, job(id, false, version), std::nullopt);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().message(), "That isn't a game the Hub lists.");
    }
}

TEST_F(Queue, JoinedCallersAllReceiveTheOutcomeAndTheFileFollowsTheList) {
    Downloads& q = *world.downloads;
    EXPECT_FALSE(fs::exists(world.games_dir / DOWNLOADS_FILE));
    std::vector<std::string> answers;
    auto waiter = [&] {
        return DownloadWaiter([&](std::optional<DownloadOutcome> o) {
            // Maps an outcome to text: no outcome gives "closed", an install gives "installed
            // <version>", and a failure gives its message.
            answers.push_back(!o ? "closed" : *o ? "installed " + (*o)->version : o->error().message());
        });
    };
    Saved first = job("g");
    first.notes = {{"en", "/api/hosted-notes/g/1.0.0/en"}};
    // Sixty-four 'a' characters are hexadecimal text of the length is_sha256_text accepts.
    first.source = Source{"http://x/dl/games/g/p.zip", 7, std::string(64, 'a')};
    ASSERT_TRUE(enqueue_download(q, first, waiter()));
    // A second request for the same id and version joins the first job: one record, one job, two
    // waiters.
    ASSERT_TRUE(enqueue_download(q, job("g"), waiter()));
    // The text follows SavedListText: two-space indents and the members in the order id, version,
    // source, auto, notes.
    EXPECT_EQ(saved_file(), R"([
  {
    "id": "g",
    "version": "1.0.0",
    "source": {
      "url": "http://x/dl/games/g/p.zip",
      "size": 7,
      "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
    },
    "auto": false,
    "notes": {
      "en": "/api/hosted-notes/g/1.0.0/en"
    }
  }
])") << "the join keeps the first job's source and notes";

    games::Installed done{"g", "1.0.0", "g", "index.html", std::nullopt, "1.0.0", {}};
    // One finished job answers every joined waiter with the same outcome.
    finish_download(q, "g", "1.0.0", done);
    EXPECT_EQ(answers, (std::vector<std::string>{"installed 1.0.0", "installed 1.0.0"}));
    // "[]" is what the writer gives for a list with no records.
    EXPECT_EQ(saved_file(), "[]");
    EXPECT_EQ(world.recorder.statuses().back()["state"], "done");
    // With no jobs left, the taskbar shows State::none at 0.
    EXPECT_EQ(world.recorder.progress().back(), (QueueProgress{QueueProgress::State::none, 0}));
}

TEST_F(Queue, CancellingAQueuedJobEndsItAtOnceAndAnActiveOneThroughItsWorker) {
    Downloads& q = *world.downloads;
    // Shared: the jobs still listed at the end close their waiters when the queue goes away.
    auto answers = std::make_shared<std::vector<std::string>>();
    auto waiter = [answers] {
        return DownloadWaiter([answers](std::optional<DownloadOutcome> o) {
            answers->push_back(!o ? "closed" : *o ? "installed" : o->error().message());
        });
    };
    ASSERT_TRUE(enqueue_download(q, job("a"), waiter()));
    ASSERT_TRUE(enqueue_download(q, job("b"), waiter()));
    ASSERT_TRUE(enqueue_download(q, job("c"), waiter()));

    // A queued job has no worker, so cancelling it answers its waiter with "cancelled" at once,
    // sends a status and drops its record.
    cancel_download(q, "c");
    EXPECT_EQ(*answers, (std::vector<std::string>{"cancelled"}));
    EXPECT_EQ(
        world.recorder.statuses().back(),
        parse_json(
            R"({"id":"c","version":"1.0.0","state":"cancelled","received":0,"total":null,"error":null})")
            .value());
    EXPECT_EQ(read_saved_list(saved_file()).value().size(), 2u);

    // The cancel flag and wake signal of the front job, a, are taken under the list's lock so that
    // they can be checked after the cancel.
    auto const flags = q.list.with_lock([](Downloads::List& list) {
        return std::pair{list.jobs.front().cancel, list.jobs.front().wake};
    });
    // For an active job, cancelling only sets its flag and wakes its worker; the job stays listed
    // and its waiter waits for the worker's end.
    cancel_download(q, "a");
    EXPECT_TRUE(flags.first->load());
    EXPECT_TRUE(flags.second->has_permit_for_testing());
    EXPECT_EQ(order(), (std::vector<std::string>{"a:downloading", "b:downloading"}))
        << "listed until its worker ends";

    auto const before = world.recorder.statuses().size();
    // An id not in the list sends no status.
    cancel_download(q, "nothing");
    EXPECT_EQ(world.recorder.statuses().size(), before);
}

TEST_F(Queue, FinishingDeletesTheFilesOfAFailedJobAndKeepsOtherFiles) {
    Downloads& q = *world.downloads;
    fs::path const folder = download_folder(world.games_dir, "g");
    fs::create_directories(folder);
    // The .part and .json files of version 1.0.0 belong to the job; the 0.9 file belongs to no
    // listed job.
    for (auto name : {"1.0.0.part", "1.0.0.json", "0.9.part"})
        ASSERT_TRUE(write_file_atomic(folder / name, "x"));
    ASSERT_TRUE(enqueue_download(q, job("g"), std::nullopt));
    // A job that ends in failure loses its own partial files, but the folder stays while another
    // file remains in it.
    finish_download(q, "g", "1.0.0", fail(std::string(played::CANCELLED)));
    EXPECT_FALSE(fs::exists(folder / "1.0.0.part"));
    EXPECT_FALSE(fs::exists(folder / "1.0.0.json"));
    EXPECT_TRUE(fs::exists(folder / "0.9.part")) << "a folder that still holds files stays";
    fs::remove(folder / "0.9.part");
    ASSERT_TRUE(enqueue_download(q, job("g"), std::nullopt));
    // With the folder empty, a job that ends with an install removes the folder as well.
    finish_download(q, "g", "1.0.0",
                    games::Installed{"g", "1.0.0", "g", "i.html", std::nullopt, "1.0.0", {}});
    EXPECT_FALSE(fs::exists(folder)) << "an empty folder goes";
}

TEST_F(Queue, ReportsChangeTheJobAndTheTaskbarSumsTheQueue) {
    Downloads& q = *world.downloads;
    ASSERT_TRUE(enqueue_download(q, job("j1"), std::nullopt));
    ASSERT_TRUE(enqueue_download(q, job("j2"), std::nullopt));
    // Neither job has a total yet, so the taskbar shows indeterminate at 0.
    EXPECT_EQ(world.recorder.progress().back(), (QueueProgress{QueueProgress::State::indeterminate, 0}));
    set_download_progress(q, "j1", 500, 1000);
    set_download_progress(q, "j2", 300, std::nullopt);
    // Only the job with a known total is counted: 500 of 1000 gives normal at 50, and j2 without a
    // total doesn't enter the sum.
    EXPECT_EQ(world.recorder.progress().back(), (QueueProgress{QueueProgress::State::normal, 50}));
    mark_download(q, "j1", DownloadState::waiting);
    EXPECT_EQ(world.recorder.progress().back().state, QueueProgress::State::normal);
    mark_download(q, "j2", DownloadState::waiting);
    // The taskbar shows paused only once every job waits; one waiting job still shows normal.
    EXPECT_EQ(world.recorder.progress().back(), (QueueProgress{QueueProgress::State::paused, 50}));
    EXPECT_EQ(
        world.recorder.statuses().back(),
        parse_json(
            R"({"id":"j2","version":"1.0.0","state":"waiting","received":300,"total":null,"error":null})")
            .value());
    // Resetting j1 drops its total, so no job has a total and the state falls back to
    // indeterminate at 0.
    reset_download_progress(q, "j1");
    EXPECT_EQ(world.recorder.progress().back(), (QueueProgress{QueueProgress::State::indeterminate, 0}));
    auto const before = world.recorder.statuses().size();
    set_download_progress(q, "gone", 1, 2);
    EXPECT_EQ(world.recorder.statuses().size(), before) << "a report for a job not in the list is ignored";

    struct Case {
        std::uint64_t received, total;
        unsigned percent;
    };
    // Percent rounds down: 2 of 3 gives 66, a count past its total gives 100, and UINT64_MAX/2 of
    // the odd UINT64_MAX is just under half, so 49; the last case also needs a product that
    // doesn't overflow.
    for (auto const& c : {Case{0, 3, 0}, Case{2, 3, 66}, Case{3, 3, 100}, Case{9, 3, 100},
                          Case{UINT64_MAX / 2, UINT64_MAX, 49}}) {
        SCOPED_TRACE(c.received);
        std::vector<DownloadJob> jobs(1);
        jobs[0].received = c.received;
        jobs[0].total = c.total;
        EXPECT_EQ(queue_progress(jobs).percent, c.percent);
    }
}

TEST_F(Queue, EventsGoOutInTheOrderOfTheChangesSoTheLastOneShowsTheJobAsItIs) {
    Downloads& q = *world.downloads;
    ASSERT_TRUE(enqueue_download(q, job("g"), std::nullopt));
    // Several threads report at once: every change is sent once, and the last status sent is the job's state
    // (a status sent late from a stale snapshot would leave the page showing an old count).
    std::vector<std::thread> threads;
    // Four threads send 300 reports each, with counts t*1000+i, so no two of the 1200 values are
    // alike.
    for (std::uint64_t t = 1; t <= 4; ++t)
        threads.emplace_back([&q, t] {
            for (std::uint64_t i = 0; i < 300; ++i)
                set_download_progress(q, "g", t * 1000 + i, std::nullopt);
        });
    for (auto& t : threads)
        t.join();
    std::multiset<std::uint64_t> sent;
    std::uint64_t last = 0;
    for (auto const& s : world.recorder.statuses()) {
        if (s["state"] == "downloading") {
            sent.insert(s["received"].get<std::uint64_t>());
            last = s["received"].get<std::uint64_t>();
        }
    }
    // Every report sent as a "downloading" status is counted, so a lost or repeated send changes
    // the count.
    EXPECT_EQ(sent.size(), 1200u);
    EXPECT_EQ(last, download_record_list(q).at(0).received);
}

TEST_F(Queue, TwoThreadsRacingOnOneJobSendItsStatusesInTheOrderOfTheChanges) {
    Downloads& q = *world.downloads;
    ASSERT_TRUE(enqueue_download(q, job("g"), std::nullopt));
    // Each event takes a varying while to go out, so that a second sender would often overtake the first.
    auto const record = q.hooks.emit_all;
    std::atomic<unsigned> jitter{0};
    q.hooks.emit_all = [record, &jitter](std::string const& event, Json const& payload) {
        for (unsigned i = jitter.fetch_add(13) % 97; i > 0; --i)
            std::this_thread::yield();
        record(event, payload);
    };
    // The barrier frees both threads together each round, so their two reports race on the same
    // job.
    std::barrier meet(2);
    int stale_rounds = 0;
    for (std::uint64_t round = 1; round <= 300; ++round) {
        std::thread a([&] {
            meet.arrive_and_wait();
            set_download_progress(q, "g", round * 10 + 1, std::nullopt);
        });
        std::thread b([&] {
            meet.arrive_and_wait();
            set_download_progress(q, "g", round * 10 + 2, std::nullopt);
        });
        a.join();
        b.join();
        auto const last = world.recorder.statuses().back()["received"].get<std::uint64_t>();
        // The two reports of a round differ, ending in 1 and 2; a round counts as stale when the
        // last status recorded isn't the job's final count.
        stale_rounds += last != download_record_list(q).at(0).received;
    }
    EXPECT_EQ(stale_rounds, 0) << "the last status sent must be the job as it is";
}

TEST_F(Queue, AJobsLastStatusGoesOutBeforeItsWaitersAreAnswered) {
    Downloads& q = *world.downloads;
    std::promise<bool> answered;
    auto seen_done = answered.get_future();
    ASSERT_TRUE(enqueue_download(q, job("j1"), std::nullopt));
    ASSERT_TRUE(
        enqueue_download(q, job("j2"), DownloadWaiter([this, &answered](std::optional<DownloadOutcome>) {
                             bool done = false;
                             for (auto const& s : world.recorder.statuses())
                                 done = done || (s["id"] == "j2" && s["state"] == "done");
                             answered.set_value(done);
                         })));
    // Another job's status is on its way out on another thread, and holds the sending there.
    auto const record = q.hooks.emit_all;
    std::promise<void> sending, release;
    auto held = release.get_future().share();
    // Only the status with received 777, j1's report, stops in the hook until `release` is set;
    // every other send goes straight through.
    q.hooks.emit_all = [&, record, held](std::string const& event, Json const& payload) {
        if (payload["received"] == 777) {
            sending.set_value();
            held.wait();
        }
        record(event, payload);
    };
    std::thread other([&] { set_download_progress(q, "j1", 777, std::nullopt); });
    // Without that status on its way the case shows nothing, but it still ends the job, for its waiter.
    EXPECT_EQ(sending.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the other job's report sent no status within 10 s";
    // j2 ends while j1's status is still held on the other thread, so j2's last status has to wait
    // behind it, and the waiter must wait too.
    finish_download(q, "j2", "1.0.0",
                    games::Installed{"j2", "1.0.0", "j2", "i.html", std::nullopt, "1.0.0", {}});
    // Releasing the held status lets both statuses go out, after which j2's waiter may be
    // answered.
    release.set_value();
    other.join();
    ASSERT_EQ(seen_done.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the finished job's waiter was never answered";
    EXPECT_TRUE(seen_done.get()) << "the waiter was answered before the job's last status went out";
}

TEST_F(Queue, EveryRecordIsWrittenWholeAndTheListOncePerChangeNeverPerReport) {
    Downloads& q = *world.downloads;
    fs::path const list = world.games_dir / DOWNLOADS_FILE;
    // A write counts as a "rename" step whose last word is the target file, as an atomic write
    // ends.
    auto writes_of = [](quorvel::test::FileWriteLog const& log, fs::path const& file) {
        return std::count_if(log.steps().begin(), log.steps().end(), [&](std::string const& step) {
            return step.starts_with("rename ") && step.ends_with(" " + file.string());
        });
    };
    struct Case {
        std::string name;
        std::function<void()> act;
        fs::path file;
        long writes;
    };
    fs::path const game = world.games_dir / "g";
    // Expected counts: queueing and ending each write the list once, reports and state changes
    // write nothing, and commit_install writes one install record for a stopped game and one
    // pending record while the game runs.
    Case const cases[]{
        {"a job queued", [&] { ASSERT_TRUE(enqueue_download(q, job("g"), std::nullopt)); }, list, 1},
        {"reports and state changes",
         [&] {
             set_download_progress(q, "g", 5, 10);
             mark_download(q, "g", DownloadState::verifying);
             reset_download_progress(q, "g");
         },
         list, 0},
        {"the job ended", [&] { finish_download(q, "g", "1.0.0", fail("boom")); }, list, 1},
        {"install.json of a stopped game",
         [&] {
             fs::create_directories(game / "1.0.0");
             ASSERT_TRUE(games::commit_install(
                 *world.games, games::Installed{"g", "1.0.0", "g", "i.html", {}, "1.0.0", {}}));
         },
         game / games::INSTALL_RECORD, 1},
        {"pending.json of a running game",
         [&] {
             games::set_running_game(*world.games, "g");
             fs::create_directories(game / "2.0.0");
             ASSERT_TRUE(games::commit_install(
                 *world.games, games::Installed{"g", "2.0.0", "g", "i.html", {}, "2.0.0", {}}));
         },
         game / games::PENDING_RECORD, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh log per case holds only that case's steps.
        quorvel::test::FileWriteLog log;
        c.act();
        EXPECT_EQ(writes_of(log, c.file), c.writes);
        if (c.writes != 0) {
            // An empty answer from check_atomic_write is the pass.
            EXPECT_EQ(log.check_atomic_write(c.file), "");
        }
    }
}

TEST_F(Queue, TheListIsWrittenOffTheLockByOneWriterAndTheLatestListWins) {
    Downloads& q = *world.downloads;
    std::vector<std::function<void()>> writes;
    // Writes are collected instead of run, so the test decides when the writer runs and on which
    // thread.
    q.hooks.run_blocking = [&writes](std::function<void()> write) { writes.push_back(std::move(write)); };
    ASSERT_TRUE(enqueue_download(q, job("a"), std::nullopt));
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(saved_file(), "<missing>") << "the list was written by the change itself";
    // While the first write waits, later lists replace each other: one writer, and it writes the last.
    ASSERT_TRUE(enqueue_download(q, job("b"), std::nullopt));
    ASSERT_TRUE(enqueue_download(q, job("c"), std::nullopt));
    cancel_download(q, "c");
    // The first write is still pending, so the later changes start no second writer.
    EXPECT_EQ(writes.size(), 1u);
    // The writer runs on a thread of its own, as the blocking pool would run it.
    std::thread([&writes] { writes.front()(); }).join();
    auto const saved = read_saved_list(saved_file());
    ASSERT_TRUE(saved) << saved_file();
    std::vector<std::string> ids;
    for (auto const& record : *saved)
        ids.push_back(record.id);
    // The one writer writes the list as it is when it runs: c was added and cancelled while it
    // waited, so only a and b appear.
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(enqueue_download(q, job("d"), std::nullopt));
    // Once the writer has finished, the next change schedules a new write.
    EXPECT_EQ(writes.size(), 2u) << "the writer, done, starts again for the next change";
}

TEST_F(Queue, AListWriteThatFailedIsMadeAgainAtTheNextReport) {
    Downloads& q = *world.downloads;
    ASSERT_TRUE(enqueue_download(q, job("g"), std::nullopt));
    ASSERT_TRUE(enqueue_download(q, job("h"), std::nullopt));
    // Something stands where the list goes, so its write fails, as on a full disk.
    fs::path const list = world.games_dir / DOWNLOADS_FILE;
    fs::remove(list);
    // A directory that holds a file can't be replaced by the list's rename, so the write made when
    // g ends fails.
    fs::create_directories(list / "blocker");
    finish_download(q, "g", "1.0.0", fail("boom"));
    EXPECT_TRUE(fs::is_directory(list));
    fs::remove_all(list);
    // The failed write is made again at the next report, and the new list no longer holds g.
    set_download_progress(q, "h", 1, 2);
    auto const saved = read_saved_list(saved_file());
    ASSERT_TRUE(saved) << saved_file();
    ASSERT_EQ(saved->size(), 1u);
    EXPECT_EQ(saved->at(0).id, "h") << "the ended job must not come back at the next start";
    // Written again once only: later reports leave the file alone.
    quorvel::test::FileWriteLog log;
    // The list is already written, so this report must leave no file steps in the log.
    set_download_progress(q, "h", 2, 2);
    EXPECT_TRUE(log.steps().empty());
}

TEST(QueueProgressSums, HugeDeclaredSizesSaturateInsteadOfWrapping) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> jobs; // received, total
        unsigned percent;
    };
    // Sums saturate at UINT64_MAX: 10 of UINT64_MAX gives 0, two halves give UINT64_MAX-1 of
    // UINT64_MAX, so 99, and counts past their totals give 100.
    Case const cases[]{
        {"a huge total beside a finished job", {{0, UINT64_MAX}, {10, 10}}, 0},
        {"two huge totals half received", {{UINT64_MAX / 2, UINT64_MAX}, {UINT64_MAX / 2, UINT64_MAX}}, 99},
        {"huge counts past their totals", {{UINT64_MAX, 5}, {UINT64_MAX, 5}}, 100}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<DownloadJob> jobs(c.jobs.size());
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            jobs[i].received = c.jobs[i].first;
            jobs[i].total = c.jobs[i].second;
        }
        EXPECT_EQ(queue_progress(jobs), (QueueProgress{QueueProgress::State::normal, c.percent}));
    }
}

TEST(DownloadsBaseUrl, TakesTheEnvironmentOnlyWhenItSaysSomething) {
    struct Case {
        std::optional<std::string_view> env;
        std::string_view base;
    };
    Case const cases[]{{std::nullopt, "https://built.in"}, {"   ", "https://built.in"},
                       {"http://h:1//", "http://h:1"},     {" http://h/ ", " http://h/ "},
                       {"\xff", "https://built.in"},       {"http://h/x/", "http://h/x"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.env.value_or("<unset>")));
        EXPECT_EQ(downloads_base_url(c.env, "https://built.in/"), c.base);
    }
}

} // namespace
} // namespace quorvel::downloads
