/*
 * Tests the component commands end to end against a fake site and a test harness. The tests cover
 * an installation that replaces the installed version and reports progress, leftovers cleared when
 * an installation begins and at start-up, failures that keep the installed version, refusals while
 * the editor or its windows are open, one installation at a time, and removal. `ComponentInstall`
 * opens a "main" window so that progress events have a log to read. `offer` stages a build record
 * and its archive on the site, and `SteppingClock` makes the progress throttling deterministic.
 * `LockHolder` takes its lock from a forked child so that the lock is held by another process.
 */
#include "apps/desktop/components/install.hpp"
#include "apps/desktop/components/unpack.hpp"

#include "apps/desktop/components/components_fixture.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quorvel::components {
namespace {

namespace fs = std::filesystem;
using test::component_zip;
using test::meta_json;

// A child process that holds a lock on a file until this object goes, as a running editor does. A lock that
// can't be taken, or a child that doesn't say within its wait, fails the test with a message.
class LockHolder {
  public:
    enum class Kind { whole_file, record };

    // The child tells the parent over `ready` whether it took the lock. It then blocks reading
    // `hold` until the parent's write end closes, which happens in the destructor or when the
    // parent exits, so the lock lasts exactly as long as this object. `O_CLOEXEC` keeps both pipes
    // out of any program started meanwhile.
    LockHolder(fs::path const& file, Kind kind) {
        std::string const path = file.string();
        int ready[2];
        int hold[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipe for the lock holder";
            return;
        }
        m_pid = ::fork();
        if (m_pid < 0) {
            ADD_FAILURE() << "the lock holder couldn't be started";
            return;
        }
        // In the child, its own copy of hold's write end is closed first. The read below then sees
        // end of file as soon as the parent's copy goes; if the copy stayed open, the child would
        // wait forever.
        if (m_pid == 0) {
            ::close(hold[1]);
            int const fd = ::open(path.c_str(), O_RDWR);
            // A write lock over the first byte only. A record lock on any part of the file must
            // count as held.
            struct flock range {};
            range.l_type = F_WRLCK;
            range.l_whence = SEEK_SET;
            range.l_len = 1;
            // Never waits for the lock: a lock someone else holds is a failure to report, not a hang.
            bool const locked = fd >= 0 && (kind == Kind::whole_file ? ::flock(fd, LOCK_EX | LOCK_NB) == 0
                                                                     : ::fcntl(fd, F_SETLK, &range) == 0);
            // '1' means the lock was taken and '0' means it was not; the parent reads exactly this
            // one byte.
            char const c = locked ? '1' : '0';
            (void)::write(ready[1], &c, 1);
            char ignored;
            (void)::read(hold[0], &ignored, 1); // ends when the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        // Closing this end is what releases the child and its lock.
        m_hold = hold[1];
        pollfd p{ready[0], POLLIN, 0};
        char c = '0';
        // Waits at most 10 000 ms, so a child that never answers fails the test instead of hanging
        // it.
        if (::poll(&p, 1, 10'000) != 1 || ::read(ready[0], &c, 1) != 1)
            ADD_FAILURE() << "the lock holder didn't answer within 10 s";
        else if (c != '1')
            ADD_FAILURE() << "the lock holder couldn't lock " << path;
        ::close(ready[0]);
        m_held = c == '1';
    }
    // Closing `hold` lets a child that holds its lock read end of file and exit. A child that
    // never reported the lock is also killed. Every child is then reaped with `waitpid`, so none
    // stays behind as a zombie.
    ~LockHolder() {
        if (m_hold >= 0)
            ::close(m_hold);
        if (m_pid > 0) {
            if (!m_held)
                ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    // Copying is deleted because two copies would close the same pipe end and wait for the same
    // child twice.
    LockHolder(LockHolder const&) = delete;
    LockHolder& operator=(LockHolder const&) = delete;

    bool held() const { return m_held; }

  private:
    pid_t m_pid = -1;
    int m_hold = -1;
    bool m_held = false;
};

// Changes ASCII letters only. Used to show that a digest in upper case doesn't match, so the check
// of the digest is case sensitive.
std::string upper_case(std::string text) {
    for (auto& ch : text)
        if (ch >= 'a' && ch <= 'z')
            ch = static_cast<char>(ch - 'a' + 'A');
    return text;
}

// A clock that moves on by a fixed step each time it is read, and counts the reads.
struct SteppingClock {
    std::chrono::milliseconds step;
    std::shared_ptr<int> reads = std::make_shared<int>(0);
    std::chrono::steady_clock::time_point at{};

    // The lambda captures `this`, so the clock must outlive every installation that reads it. Each
    // read moves `at` on by `step` and counts once; with a 200 ms step, the reads return 200, 400,
    // 600 ms after the starting point.
    InstallOptions options() {
        return {[this] {
            ++*reads;
            at += step;
            return at;
        }};
    }
};

// SetUp opens "main" because progress events go to every window, and the tests read them from this
// window's log.
class ComponentInstall : public test::ComponentsTest {
  protected:
    void SetUp() override {
        test::ComponentsTest::SetUp();
        ASSERT_TRUE(m_harness->open_window({.label = "main", .url = "about:blank"}));
    }

    // The site offers `archive` as version 1.3.0 at a path relative to its base.
    void offer(std::string const& archive, std::optional<std::string> digest = std::nullopt,
               std::uint64_t size = 1000) {
        Json build = Json::object();
        build["version"] = "1.3.0";
        build["size"] = size;
        // By default the digest is the real SHA-256 hex of the archive. The size is only stated,
        // and 1000 needn't match: the progress total comes from the answer's length.
        build["sha256"] = digest.value_or(sha256_hex(archive));
        build["url"] = "/files/orx-1.3.0.zip";
        m_site.add_static("/api/components/orx", dump_json(build));
        m_site.add_static("/files/orx-1.3.0.zip", archive);
    }

    // The archive's path answered by a handler instead.
    void serve_archive(testing::FakeHandler handler) {
        // The static route is removed first so that the handler is what answers the archive's
        // path.
        m_site.remove_route("/files/orx-1.3.0.zip");
        m_site.add_handler("/files/orx-1.3.0.zip", std::move(handler));
    }

    std::vector<Json> progress_events() {
        m_harness->on_main([] {}); // events sent before this have reached the window's log
        std::vector<Json> out;
        for (auto const& e : m_harness->events("main"))
            if (e.event == "component-download")
                out.push_back(e.payload);
        return out;
    }

    // 700 KiB of patterned bytes, large enough that the download is read in several chunks and the
    // clock is read several times.
    std::string big_archive(std::string const& version = "1.3.0") {
        return component_zip(meta_json(version),
                             {{"bin/bun", testing::pattern_bytes(0, 700 * 1024), 0100755}});
    }
};

TEST_F(ComponentInstall, DownloadsVerifiesAndReplacesTheInstalledVersion) {
    // An older version is installed and a stale ".unpacking" is left, so the test shows both get
    // replaced or cleared.
    install_on_disk(meta_json("1.2.0"));
    testing::write_test_file(root() / ".unpacking" / "stale", "x");
    std::string const archive = big_archive();
    offer(archive);
    // A 200 ms step is longer than the 150 ms interval, so every chunk is reported.
    SteppingClock clock{std::chrono::milliseconds(200)};
    auto const answer = install("orx", clock.options());
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, Json("1.3.0"));

    EXPECT_EQ(read_installed_meta(test::IDENTIFIER, "orx")->version, "1.3.0");
    EXPECT_FALSE(fs::exists(current() / "marker.txt"));
    EXPECT_EQ(read_file(current() / "bin" / "bun").value(), testing::pattern_bytes(0, 700 * 1024));
    EXPECT_EQ(test::tree(root()).count(".download.zip") + test::tree(root()).count(".old") +
                  test::tree(root()).count(".unpacking"),
              0u);
    EXPECT_TRUE(installing().empty());
    auto const requests = m_site.requests();
    // Exactly two requests: the build query, then the archive.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/files/orx-1.3.0.zip");

    // Every chunk read after more than 150 ms reports; the total is the answer's length, not the build's
    // size.
    auto const events = progress_events();
    // One read of the clock is not for a chunk, so the number of chunks is the reads minus one.
    int const chunks = *clock.reads - 1;
    // One event per chunk, plus the final event sent when the download is complete.
    ASSERT_EQ(events.size(), static_cast<std::size_t>(chunks + 1));
    std::uint64_t last = 0;
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i]["id"], "orx");
        EXPECT_EQ(events[i]["total"], archive.size());
        EXPECT_GT(events[i]["received"].get<std::uint64_t>(), last);
        last = events[i]["received"].get<std::uint64_t>();
    }
    // The final event carries received equal to total, both being the archive's length.
    EXPECT_EQ(dump_json(events.back()), R"({"id":"orx","received":)" + std::to_string(archive.size()) +
                                            R"(,"total":)" + std::to_string(archive.size()) + "}");
}

// What an interrupted installation left goes when an installation begins, whatever then becomes of it, and
// at start-up unless an installation holds the component's folder.
TEST_F(ComponentInstall, LeftoversGoWhenAnInstallationBeginsAndAtStartUp) {
    auto const leave_leftovers = [&] {
        testing::write_test_file(root() / ".unpacking" / "half" / "written.bin", "x");
        testing::write_test_file(root() / ".download.zip", "partial");
        testing::write_test_file(root() / ".old" / "component.json", meta_json("1.1.0"));
    };
    auto const leftovers = [&] {
        return fs::exists(root() / ".unpacking") || fs::exists(root() / ".download.zip") ||
               fs::exists(root() / ".old");
    };
    install_on_disk(meta_json("1.2.0"));
    leave_leftovers();
    // The build query answers 404, so the installation fails right after it begins; the leftovers
    // must already be gone by then.
    m_site.add_handler("/api/components/orx", [](testing::FakeRequest const&) {
        testing::FakeResponse r;
        r.status = 404;
        return r;
    });
    auto const answer = install("orx");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "There's no build of it for this computer yet.");
    EXPECT_FALSE(leftovers()) << "the installation left what an earlier one left";
    EXPECT_EQ(read_installed_meta(test::IDENTIFIER, "orx")->version, "1.2.0");

    // Held by an installation (of this Quorvel or another), the folder keeps its working files.
    leave_leftovers();
    {
        // `hold_component_folder` takes an flock on the folder.
        // `clear_install_leftovers_unless_held` opens the folder separately, so its own flock is
        // refused even within this process.
        auto held = hold_component_folder(root());
        ASSERT_TRUE(held && *held);
        EXPECT_FALSE(clear_install_leftovers_unless_held(root()));
        EXPECT_TRUE(leftovers()) << "a folder an installation holds was cleared";
    }
    // The hold was released at the end of the block. The clearing runs on the blocking pool, so
    // the test polls for up to 10 s.
    clear_install_leftovers_at_start(app());
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (leftovers() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(leftovers()) << "the start-up left what an installation left";
    // ".old" held 1.1.0, but "current" existed, so ".old" was deleted rather than restored.
    EXPECT_EQ(read_installed_meta(test::IDENTIFIER, "orx")->version, "1.2.0");
}

TEST_F(ComponentInstall, ProgressIsSentAtMostOncePerInterval) {
    struct Case {
        int step_ms;
        int reports_per_two_chunks;
    };
    offer(big_archive());
    // Step 0: the clock never moves, so only the final event is sent. Step 100: a report comes
    // every second chunk, 200 ms after the last one. Step 151: every chunk reports. With 5 chunks
    // and step 100, reports come at chunks 2 and 4, and 5*1/2+1 gives 3 events.
    for (auto const c : {Case{0, 0}, Case{100, 1}, Case{151, 2}}) {
        SCOPED_TRACE(c.step_ms);
        // Events from earlier cases stay in the window's log, so only the growth is counted.
        std::size_t const before = progress_events().size();
        SteppingClock clock{std::chrono::milliseconds(c.step_ms)};
        ASSERT_TRUE(install("orx", clock.options()));
        int const chunks = *clock.reads - 1;
        EXPECT_EQ(progress_events().size() - before,
                  static_cast<std::size_t>(chunks * c.reports_per_two_chunks / 2 + 1));
    }
}

TEST_F(ComponentInstall, FailuresLeaveTheInstalledVersionAndTheListAlone) {
    std::string const good = component_zip(meta_json());
    struct Case {
        char const* name;
        std::function<void()> serve;
        std::string message;
        bool archive_stays;
    };
    // Builds a handler that answers a fixed status, headers and body, all captured by value.
    auto archive_answer = [](int status, testing::FakeHeaders headers, std::string body) {
        return [=](testing::FakeRequest const&) {
            testing::FakeResponse r;
            r.status = status;
            r.headers = headers;
            r.body = body;
            return r;
        };
    };
    std::string const cant_reach = "Quorvel can't reach the site. Check your connection and try again.";
    // "no build" offers nothing, so the build query meets a missing route. "connection drops
    // halfway" sends half the body under a Content-Length for the whole, and only that case leaves
    // the partial download behind.
    Case const CASES[] = {
        {"no build", [] {}, "There's no build of it for this computer yet.", false},
        {"build query fails", [&] { m_site.add_handler("/api/components/orx", archive_answer(503, {}, "")); },
         cant_reach, false},
        {"archive redirected",
         [&] {
             offer(good);
             serve_archive(archive_answer(302, {{"Location", "/x.zip"}}, ""));
         },
         "The site couldn't send it (302 Found).", false},
        {"archive missing",
         [&] {
             offer(good);
             m_site.remove_route("/files/orx-1.3.0.zip");
         },
         "The site couldn't send it (404 Not Found).", false},
        {"archive status without a phrase",
         [&] {
             offer(good);
             serve_archive(archive_answer(599, {}, ""));
         },
         "The site couldn't send it (599 <unknown status code>).", false},
        {"digest in upper case", [&] { offer(good, upper_case(sha256_hex(good))); },
         "The download was damaged. Try again.", false},
        {"connection drops halfway",
         [&] {
             offer(good);
             serve_archive(archive_answer(200, {{"Content-Length", std::to_string(good.size())}},
                                          good.substr(0, good.size() / 2)));
         },
         "The download stopped. Check your connection and try again.", true},
        {"archive of another version", [&] { offer(component_zip(meta_json("1.4.0"))); },
         "The download is orx 1.4.0 for x86_64-unknown-linux-gnu, not orx 1.3.0 for "
         "x86_64-unknown-linux-gnu.",
         false},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        // Each case starts from a clean site and a fresh 1.2.0 install whose marker reads "old".
        m_site.remove_route("/api/components/orx");
        m_site.remove_route("/files/orx-1.3.0.zip");
        fs::remove_all(root());
        install_on_disk(meta_json("1.2.0"));
        c.serve();
        auto const answer = install("orx");
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message(), c.message);
        // The marker still reads "old", so the failure left the installed version in place.
        EXPECT_EQ(read_file(current() / "marker.txt").value(), "old");
        EXPECT_EQ(fs::exists(root() / ".download.zip"), c.archive_stays);
        EXPECT_TRUE(installing().empty());
    }
}

TEST_F(ComponentInstall, EditorOrItsWindowsStopBothCommands) {
    fs::path const lock = root() / "orx.lock";
    struct Case {
        char const* name;
        std::optional<LockHolder::Kind> held;
        std::string window;
        std::optional<std::string> message;
    };
    // "gamex" lacks the "game-" prefix, so it doesn't count as an editor window. When the lock and
    // a game window are both present, the lock's message is the one given.
    Case const CASES[] = {
        {"nothing open", std::nullopt, "", std::nullopt},
        {"lock file nobody holds", std::nullopt, "gamex", std::nullopt},
        {"editor running", LockHolder::Kind::whole_file, "", "Quit ORX first."},
        {"editor holding a record lock", LockHolder::Kind::record, "", "Quit ORX first."},
        {"editor running with its window", LockHolder::Kind::whole_file, "game-1f2e", "Quit ORX first."},
        {"game window", std::nullopt, "game-1f2e", "Close ORX's windows first."},
        {"launcher window", std::nullopt, "orx-launcher", "Close ORX's windows first."},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        install_on_disk(meta_json("1.2.0"));
        // The lock file is recreated empty each time, so the cases where nobody holds it still
        // have a file to test.
        testing::write_test_file(lock, "");
        std::optional<LockHolder> holder;
        if (c.held) {
            holder.emplace(lock, *c.held);
            ASSERT_TRUE(holder->held());
        }
        if (!c.window.empty()) {
            ASSERT_TRUE(m_harness->open_window({.label = c.window, .url = "about:blank"}));
        }

        auto const installed = install("orx");
        auto const removed = component_remove(app(), "orx");
        if (c.message) {
            ASSERT_FALSE(installed);
            EXPECT_EQ(installed.error().message(), *c.message);
            ASSERT_FALSE(removed);
            EXPECT_EQ(removed.error().message(), *c.message);
            EXPECT_TRUE(fs::exists(current() / "marker.txt"));
        } else {
            // Past the checks: the site has no build, and removal deletes the folder.
            ASSERT_FALSE(installed);
            EXPECT_EQ(installed.error().message(), "There's no build of it for this computer yet.");
            EXPECT_TRUE(removed) << removed.error().message();
            EXPECT_FALSE(fs::exists(root()));
        }
        EXPECT_TRUE(installing().empty());
        // Closes the window so the next case starts without it.
        if (!c.window.empty())
            m_harness->close(c.window);
    }
}

TEST_F(ComponentInstall, OneInstallationAtATimeAndNoRemovalMeanwhile) {
    std::string const archive = component_zip(meta_json());
    offer(archive);
    std::promise<void> arrived;
    std::promise<void> release;
    auto released = release.get_future().share();
    // The handler signals `arrived`, then blocks on the shared future until the test releases it.
    // This keeps the first installation under way while the second installation and the removal
    // are tried.
    serve_archive([&, released](testing::FakeRequest const&) {
        arrived.set_value();
        released.wait();
        testing::FakeResponse r;
        r.body = archive;
        return r;
    });
    auto first = std::async(std::launch::async, [&] { return install("orx"); });
    arrived.get_future().wait();

    // While the first installation waits, the list of installations under way names only "orx".
    EXPECT_EQ(installing(), std::vector<std::string>{"orx"});
    auto const second = install("orx");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "It's already being installed.");
    auto const removed = component_remove(app(), "orx");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message(), "It's still being installed.");
    EXPECT_EQ(installing(), std::vector<std::string>{"orx"});

    release.set_value();
    auto const answer = first.get();
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, Json("1.3.0"));
    EXPECT_TRUE(installing().empty());
}

TEST_F(ComponentInstall, RemovalDeletesEverythingAndNothingIsFine) {
    // Nothing installed: removal succeeds and answers null.
    auto const nothing = component_remove(app(), "orx");
    ASSERT_TRUE(nothing) << nothing.error().message();
    EXPECT_EQ(*nothing, Json(nullptr));

    install_on_disk(meta_json("1.2.0"));
    // A leftover download and a lock file that nobody holds don't stop the removal; the whole
    // folder goes.
    testing::write_test_file(root() / ".download.zip", "partial");
    testing::write_test_file(root() / "orx.lock", "");
    auto const removed = component_remove(app(), "orx");
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_FALSE(fs::exists(root()));

    // Ids are matched exactly, so "ORX" and the empty id are unknown; both commands refuse them
    // with the same message.
    for (std::string id : {"ORX", ""}) {
        auto const refused = component_remove(app(), id);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "Quorvel has no component called " + id + ".");
        auto const not_installed = install(id);
        ASSERT_FALSE(not_installed);
        EXPECT_EQ(not_installed.error().message(), "Quorvel has no component called " + id + ".");
    }
}

} // namespace
} // namespace quorvel::components
