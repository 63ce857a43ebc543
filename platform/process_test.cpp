#include "platform/process.hpp"

#include "testing/guard_run.hpp"
#include "testing/probe.hpp"
#include "testing/process_state.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

using quorvel::testing::is_running;
using quorvel::testing::read_pids;

// Waits up to `limit` for something another process does on its own time.
bool eventually(std::function<bool()> const& ready,
                std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto const until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
}

std::string read_text(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A shell that ignores SIGTERM and starts a child that ignores it too; both pids go to `pids` once both run.
CommandLine stubborn_tree(fs::path const& pids) {
    CommandLine command;
    command.program = "/bin/sh";
    command.args = {"-c",
                    "trap '' TERM; sh -c 'trap \"\" TERM; while :; do sleep 0.05; done' & echo $$ $! > '" +
                        pids.string() + ".tmp'; mv '" + pids.string() + ".tmp' '" + pids.string() +
                        "'; while :; do sleep 0.05; done"};
    command.in = Stdio::pipe;
    return command;
}

// A program that starts a daemon: it forks twice and the daemon calls setsid(), leaving the program's group
// and session. The daemon's pid goes to `pid_file` once it runs; a stubborn one ignores SIGTERM.
CommandLine starts_a_daemon(fs::path const& pid_file, bool stubborn) {
    std::string const file = pid_file.string();
    std::string const daemon = std::string(stubborn ? "trap \"\" TERM; " : "") + "echo $$ > \"" + file +
                               ".tmp\"; mv \"" + file + ".tmp\" \"" + file + "\"; exec sleep 1000";
    CommandLine command;
    command.program = "/bin/sh";
    command.args = {"-c", "setsid -f sh -c '" + daemon + "'; exec sleep 1000"};
    return command;
}

// A field of /proc/PID/stat after the name: 1 is the state, 2 the parent, 3 the group, 4 the session.
long stat_field(pid_t pid, int field) {
    auto const line = read_text("/proc/" + std::to_string(pid) + "/stat");
    auto const close = line.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(line.substr(close + 1));
    std::string value;
    for (int i = 0; i < field; ++i)
        rest >> value;
    return value.empty() || value[0] < '0' || value[0] > '9' ? -1 : std::stol(value);
}

std::string signal_masks(pid_t pid) {
    std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/status"));
    std::string masks;
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:"))
            masks += line + "\n";
    return masks;
}

// How long a child a test runs may take before the test gives up on it; only ever reached when it hangs.
constexpr std::chrono::seconds HANG_LIMIT{60};

// SIGKILL to every child of this process and to the groups they lead: what lets a wait that hangs go on.
void kill_own_children() {
    for (auto const& entry : fs::directory_iterator("/proc")) {
        auto const name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        auto const pid = static_cast<pid_t>(std::stol(name));
        if (stat_field(pid, 2) == ::getpid()) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
        }
    }
}

// `run_to_end`, given HANG_LIMIT: one that takes longer fails the test with a message, its child is killed
// so that the run ends, and the binary goes on with its other cases.
Result<Finished> run_bounded(CommandLine const& command, std::string_view input = {}) {
    auto answer = std::async(std::launch::async,
                             [command, text = std::string(input)] { return run_to_end(command, text); });
    if (answer.wait_for(HANG_LIMIT) != std::future_status::ready) {
        ADD_FAILURE() << command.program << " did not end within " << HANG_LIMIT.count() << " s";
        kill_own_children();
    }
    return answer.get();
}

// Waits for a child the test ended or asked to end; one still running after HANG_LIMIT fails the test with a
// message and is killed.
int ended(ChildProcess& child) {
    if (auto const code = child.wait_for(HANG_LIMIT))
        return *code;
    ADD_FAILURE() << "the child " << child.pid() << " did not end within " << HANG_LIMIT.count() << " s";
    ::kill(-child.pid(), SIGKILL);
    return child.wait();
}

// Whatever the test process does to its signals while `body` runs: an inheritable descriptor, SIGPIPE and
// SIGHUP ignored, SIGUSR1 blocked.
template <class Body> void with_careless_parent(Body const& body) {
    int const leaked = ::open("/dev/null", O_RDONLY); // inheritable, as a careless library leaves one
    ASSERT_GE(leaked, 0);
    auto const old_pipe = ::signal(SIGPIPE, SIG_IGN);
    auto const old_hup = ::signal(SIGHUP, SIG_IGN);
    sigset_t usr1, old_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
    body();
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::signal(SIGHUP, old_hup);
    ::signal(SIGPIPE, old_pipe);
    ::close(leaked);
}

TEST(ChildGuard, IsBuiltAndFound) {
    EXPECT_TRUE(child_guard_program().has_value());
}

TEST(RunToEnd, FeedsInputCollectsOutputAndSetsTheEnvironment) {
    quorvel::testing::TempDir tmp;
    CommandLine command;
    command.program = "/bin/sh";
    command.args = {"-c", "cat; echo \"[$QV_ONE|${QV_TWO-unset}|$(pwd)]\"; echo err >&2; exit 7"};
    command.working_dir = tmp.path();
    command.set_env("QV_ONE", "1");
    command.environment.emplace_back("QV_TWO", std::nullopt);
    command.in = Stdio::pipe;
    command.out = Stdio::pipe;
    command.err = Stdio::pipe;
    std::string const input(200000, 'i'); // more than a pipe holds, while the child also writes
    auto const finished = run_bounded(command, input);
    ASSERT_TRUE(finished) << finished.error().message();
    EXPECT_EQ(finished->code, 7);
    EXPECT_EQ(finished->out, input + "[1|unset|" + tmp.path().string() + "]\n");
    EXPECT_EQ(finished->err, "err\n");
}

TEST(RunToEnd, StartFailuresAndEndsBySignalAreReportedAsTheProgramsOwn) {
    quorvel::testing::TempDir tmp;
    quorvel::testing::write_test_file(tmp.path() / "plain", "not a program\n");
    struct Case {
        fs::path program;
        std::string error;
    };
    Case const cases[] = {
        {tmp.path() / "missing", "No such file or directory"},
        {tmp.path() / "plain", "Permission denied"},
    };
    for (auto const& c : cases) {
        for (bool const lives_on : {false, true}) {
            SCOPED_TRACE(c.program.string() + (lives_on ? " living on" : ""));
            CommandLine command;
            command.program = c.program;
            command.lives_on = lives_on;
            auto const finished = run_bounded(command);
            ASSERT_FALSE(finished);
            EXPECT_EQ(finished.error().message(), c.error);
        }
    }
    CommandLine killed;
    killed.program = "/bin/sh";
    killed.args = {"-c", "kill -KILL $$"};
    auto const finished = run_bounded(killed);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->code, 128 + SIGKILL);
}

// Standard error becomes a message: its first 64 KiB are kept, and a longer one is cut within them at a
// character's boundary and marked. Each "€" takes three bytes, so a plain cut would split one.
TEST(RunToEnd, KeepsTheFirst64KiBOfStandardError) {
    quorvel::testing::TempDir tmp;
    std::string euros;
    for (int i = 0; i < 21845; ++i)
        euros += "\u20ac"; // 65535 bytes
    struct Case {
        std::string err;
        std::string kept;
    };
    Case const cases[] = {
        {euros, euros},                                                 // 64 KiB - 1
        {euros + "x", euros + "x"},                                     // 64 KiB
        {euros + "xy", euros.substr(0, 65532) + "\u2026"},              // 64 KiB + 1
        {std::string(200000, 'a'), std::string(65533, 'a') + "\u2026"}, // cut inside a long plain text
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.err.size());
        quorvel::testing::write_test_file(tmp.path() / "err", c.err);
        CommandLine command;
        command.program = "/bin/sh";
        command.args = {"-c", "cat '" + (tmp.path() / "err").string() + "' >&2; exit 3"};
        command.err = Stdio::pipe;
        auto const finished = run_bounded(command);
        ASSERT_TRUE(finished) << finished.error().message();
        EXPECT_EQ(finished->code, 3);
        EXPECT_LE(finished->err.size(), ERROR_TEXT_LIMIT);
        EXPECT_EQ(finished->err, c.kept);
    }
}

// Run again with QV_ERROR_FLOOD_OUT set, the test binary runs a child that writes 200 MB to its standard
// error (or, for the idle run, one line) and reports what it kept; its peak memory is read from outside.
TEST(RunToEnd, AFloodOfErrorOutputIsDrainedInBoundedMemory) {
    if (char const* out = std::getenv("QV_ERROR_FLOOD_OUT")) {
        bool const flood = std::string_view(std::getenv("QV_ERROR_FLOOD")) == "flood";
        CommandLine command;
        command.program = "/bin/sh";
        command.args = {"-c", flood ? "head -c 200000000 /dev/zero | tr '\\0' e >&2" : "echo e >&2"};
        command.err = Stdio::pipe;
        auto const finished = run_bounded(command);
        ASSERT_TRUE(finished) << finished.error().message();
        std::ofstream(out) << finished->code << " " << finished->err.size() << " "
                           << (finished->err.ends_with("\u2026") ? "cut" : "whole");
        return;
    }
    quorvel::testing::TempDir tmp;
    auto const probe = [&](std::string const& which) {
        auto const out = tmp.path() / (which + ".out");
        auto run = quorvel::testing::run_probe(
            {fs::read_symlink("/proc/self/exe").string(),
             "--gtest_filter=RunToEnd.AFloodOfErrorOutputIsDrainedInBoundedMemory"},
            {"QV_ERROR_FLOOD=" + which, "QV_ERROR_FLOOD_OUT=" + out.string()}, tmp.path() / (which + ".log"));
        run.output = read_text(out);
        return run;
    };
    auto const idle = probe("idle");
    ASSERT_EQ(idle.status, 0);
    EXPECT_EQ(idle.output, "0 2 whole");
    auto const flood = probe("flood");
    EXPECT_EQ(flood.status, 0);
    EXPECT_EQ(flood.output, "0 65536 cut");
    constexpr std::uint64_t MIB = 1024 * 1024;
    EXPECT_LT(flood.peak_bytes, idle.peak_bytes + 16 * MIB)
        << "peak " << flood.peak_bytes / MIB << " MiB, idle " << idle.peak_bytes / MIB << " MiB";
}

TEST(RunToEnd, AChildThatClosesItsInputEarlyFailsTheWrite) {
    CommandLine command;
    command.program = "/bin/sh";
    command.args = {"-c", "exec 0<&-; sleep 0.2"};
    command.in = Stdio::pipe;
    auto const finished = run_bounded(command, std::string(1 << 20, 'x'));
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().message(), "Broken pipe");
}

// Whatever this process has open or has done to its signals, a child gets only the three standard streams, an
// empty signal mask and no ignored signals.
TEST(SpawnProcess, AChildInheritsOnlyStdioAndDefaultSignals) {
    quorvel::testing::TempDir tmp;
    auto const fds = tmp.path() / "fds";
    auto const status = tmp.path() / "status";
    CommandLine command;
    command.program = "/bin/sh";
    // ls holds the listed folder open itself, as its lowest free descriptor: 3 when nothing else came along.
    command.args = {"-c", "ls -1 /proc/self/fd > '" + fds.string() + "'; exec grep -E '^Sig(Blk|Ign)' " +
                              "/proc/self/status > '" + status.string() + "'"};
    Result<Finished> finished = fail("not run");
    with_careless_parent([&] { finished = run_bounded(command); });

    ASSERT_TRUE(finished) << finished.error().message();
    EXPECT_EQ(finished->code, 0);
    EXPECT_EQ(read_text(fds), "0\n1\n2\n3\n");
    EXPECT_EQ(read_text(status), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(StopChild, TheGroupIsKilledAfterFiftyLooksWhenItIgnoresTermination) {
    quorvel::testing::TempDir tmp;
    auto const pids_file = tmp.path() / "pids";
    auto running = spawn_process(stubborn_tree(pids_file));
    ASSERT_TRUE(running) << running.error().message();
    ASSERT_TRUE(eventually([&] { return fs::exists(pids_file); }));
    auto const pids = read_pids(pids_file);
    ASSERT_EQ(pids.size(), 2u);
    pid_t const leader = running->child.pid();
    std::atomic<int> looks = 0;
    running->child.terminate();
    running->child.finish_stop([&](std::chrono::milliseconds pause) {
        EXPECT_EQ(pause, std::chrono::milliseconds(100));
        ++looks;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    EXPECT_EQ(looks, 50);
    EXPECT_FALSE(running->child.tracked());
    EXPECT_NE(::kill(leader, 0), 0); // reaped, not a zombie
    for (pid_t pid : pids)
        EXPECT_TRUE(eventually([&] { return !is_running(pid); })) << pid;
}

// A stop asks the program itself first: the guard that leads its group ignores SIGTERM, so the signal must go
// to the whole group. The program records the signal it got and ends on it, well before the looks run out.
TEST(StopChild, TheProgramItselfGetsSigtermFirst) {
    quorvel::testing::TempDir tmp;
    auto const ready = tmp.path() / "ready";
    auto const got = tmp.path() / "got";
    CommandLine command;
    command.program = "/bin/sh";
    command.args = {"-c", "trap 'echo TERM > \"" + got.string() + "\"; exit 0' TERM; : > '" + ready.string() +
                              "'; while :; do sleep 0.05; done"};
    auto running = spawn_process(command);
    ASSERT_TRUE(running) << running.error().message();
    ASSERT_TRUE(eventually([&] { return fs::exists(ready); })) << "the program never set its trap";
    running->child.terminate();
    // Each look waits for the program's record for a while; none of it once the program has ended.
    running->child.finish_stop([&](std::chrono::milliseconds) {
        (void)eventually([&] { return fs::exists(got); }, std::chrono::milliseconds(100));
    });
    EXPECT_EQ(read_text(got), "TERM\n") << "the program was killed without being asked to end";
}

// A leader that obeys SIGTERM at once must not leave behind what it started.
TEST(StopChild, WhatTheLeaderStartedIsKilledEvenWhenTheLeaderEndsAtOnce) {
    quorvel::testing::TempDir tmp;
    auto const grandchild = tmp.path() / "grandchild";
    CommandLine command;
    command.program = "/bin/sh";
    command.args = {"-c", "sh -c 'trap \"\" TERM; while :; do sleep 0.05; done' & echo $! > '" +
                              grandchild.string() + ".tmp'; mv '" + grandchild.string() + ".tmp' '" +
                              grandchild.string() + "'; wait"};
    auto running = spawn_process(command);
    ASSERT_TRUE(running);
    ASSERT_TRUE(eventually([&] { return fs::exists(grandchild); }));
    auto const pids = read_pids(grandchild);
    ASSERT_EQ(pids.size(), 1u);
    running->child.terminate();
    running->child.finish_stop(real_sleeper());
    EXPECT_TRUE(eventually([&] { return !is_running(pids[0]); }));
}

// The test binary plays Quorvel here: run again with QV_GUARD_ROLE_OUT set, this same case starts a stubborn
// tree, reports it and waits to be killed; the first run kills that process and checks that the tree goes
// with it. Beside the stubborn tree it starts a stubborn daemon, which must go with the tree, and a program
// living on its own, which must not.
TEST(GuardedChildren, EndWithTheirParentHoweverItEnds) {
    if (char const* out = std::getenv("QV_GUARD_ROLE_OUT")) {
        auto daemon = spawn_process(starts_a_daemon(std::string(out) + ".daemon", true));
        ASSERT_TRUE(daemon) << daemon.error().message();
        CommandLine alone;
        alone.program = "/bin/sleep";
        alone.args = {"1000"};
        alone.lives_on = true;
        auto lives_on = spawn_process(alone);
        ASSERT_TRUE(lives_on) << lives_on.error().message();
        std::ofstream(std::string(out) + ".lives-on") << lives_on->child.pid() << "\n";
        ASSERT_TRUE(eventually([&] { return fs::exists(std::string(out) + ".daemon"); }));
        auto running = spawn_process(stubborn_tree(out));
        ASSERT_TRUE(running) << running.error().message();
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return;
    }
    quorvel::testing::TempDir tmp;
    auto const pids_file = tmp.path() / "pids";
    CommandLine parent;
    parent.program = fs::read_symlink("/proc/self/exe");
    parent.args = {"--gtest_filter=GuardedChildren.EndWithTheirParentHoweverItEnds"};
    parent.set_env("QV_GUARD_ROLE_OUT", pids_file.string());
    parent.out = Stdio::null;
    auto running = spawn_process(parent);
    ASSERT_TRUE(running) << running.error().message();
    ASSERT_TRUE(eventually([&] { return fs::exists(pids_file); }, std::chrono::seconds(20)))
        << "the test binary never started its tree";
    auto pids = read_pids(pids_file);
    ASSERT_EQ(pids.size(), 2u);
    auto const daemon = read_pids(pids_file.string() + ".daemon");
    auto const lives_on = read_pids(pids_file.string() + ".lives-on");
    ASSERT_EQ(daemon.size(), 1u);
    ASSERT_EQ(lives_on.size(), 1u);
    EXPECT_EQ(stat_field(daemon[0], 4), daemon[0]) << "the daemon never left its session";
    pids.push_back(daemon[0]);
    ::kill(-running->child.pid(), SIGKILL); // the test binary and its guard
    EXPECT_EQ(ended(running->child), 128 + SIGKILL);
    // The stop wait (5 s) plus a second.
    for (pid_t pid : pids)
        EXPECT_TRUE(eventually([&] { return !is_running(pid); }, std::chrono::seconds(6))) << pid;
    EXPECT_TRUE(is_running(lives_on[0])) << "the program living on its own ended with its parent";
    for (pid_t pid : lives_on)
        ::kill(pid, SIGKILL);
    for (pid_t pid : pids)
        if (is_running(pid))
            ::kill(pid, SIGKILL);
}

// A daemon that left the group ends with it when Quorvel stops the group: at once when it obeys SIGTERM, by
// SIGKILL after the grace when it doesn't. The guard ends it before Quorvel's own SIGKILL ends the guard.
TEST(StopChild, ADaemonThatLeftTheGroupEndsWithIt) {
    for (bool const stubborn : {false, true}) {
        SCOPED_TRACE(stubborn ? "ignores SIGTERM" : "obeys SIGTERM");
        quorvel::testing::TempDir tmp;
        auto const pid_file = tmp.path() / "daemon";
        auto running = spawn_process(starts_a_daemon(pid_file, stubborn));
        ASSERT_TRUE(running) << running.error().message();
        ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }));
        auto const daemon = read_pids(pid_file);
        ASSERT_EQ(daemon.size(), 1u);
        EXPECT_EQ(stat_field(daemon[0], 4), daemon[0]) << "the daemon never left its session";
        EXPECT_TRUE(eventually([&] { return stat_field(daemon[0], 2) == running->child.pid(); }))
            << "the guard did not adopt the daemon";
        running->child.terminate();
        running->child.finish_stop(real_sleeper());
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(daemon[0]))) << "the daemon outlived its group";
        if (is_running(daemon[0]))
            ::kill(daemon[0], SIGKILL); // not left behind to hold the test's output open
    }
}

// A program that ignores SIGTERM, with a child that ignores it too in a session of its own: the guard kills
// the program once the stop's wait is over, takes in the child the program leaves and kills it as well, and
// ends itself only then. The stop's wait here is over at once, long before the guard's own grace: a stop
// that killed the guard with its group at the end of its wait would leave the child to init.
TEST(StopChild, WhatAStubbornProgramMovedOutOfItsSessionEndsWithTheStopHoweverShortItsWait) {
    quorvel::testing::TempDir tmp;
    auto const pid_file = tmp.path() / "away";
    CommandLine command;
    command.program = "/bin/sh";
    command.args = {"-c", quorvel::testing::stubborn_with_setsid_children(pid_file, 1)};
    auto running = spawn_process(command);
    ASSERT_TRUE(running) << running.error().message();
    auto const away = quorvel::testing::await_pids(pid_file, 1, std::chrono::seconds(20));
    ASSERT_EQ(away.size(), 1u);
    EXPECT_TRUE(eventually([&] { return stat_field(away[0], 4) == away[0]; }))
        << "the child never left its session";
    EXPECT_NE(stat_field(away[0], 2), running->child.pid()) << "the child is not the program's";
    running->child.terminate();
    running->child.finish_stop([](std::chrono::milliseconds) {});
    EXPECT_TRUE(eventually([&] { return !is_running(away[0]); }, std::chrono::seconds(5)))
        << "the child outlived the stop";
    if (is_running(away[0]))
        ::kill(away[0], SIGKILL);
}

// How many times the guard-alone case below stops its guard: a few in the tests; the soak (bench/) sets
// QV_GUARD_STOPS to many.
int guard_stops() {
    char const* stops = std::getenv("QV_GUARD_STOPS");
    return stops != nullptr && std::atoi(stops) > 0 ? std::atoi(stops) : 5;
}

// SIGKILL to what a failed case left, so that it holds nothing of the next.
void kill_all(std::vector<pid_t> const& pids) {
    for (pid_t pid : pids)
        if (is_running(pid))
            ::kill(pid, SIGKILL);
}

// The guard on its own, its lifeline closed as when Quorvel dies, with a program that ignores SIGTERM and ten
// children of it that ignore it too, each in a session of its own: the guard ends, and none of the eleven
// outlives it, stop after stop.
TEST(GuardAlone, EndsAStubbornProgramAndItsTenSetsidChildrenWhenItsLifelineCloses) {
    auto const guard = child_guard_program();
    ASSERT_TRUE(guard);
    int const stops = guard_stops();
    int left_behind = 0;
    for (int stop = 0; stop < stops; ++stop) {
        SCOPED_TRACE("stop " + std::to_string(stop));
        quorvel::testing::TempDir tmp;
        auto const pids_file = tmp.path() / "pids";
        auto run = quorvel::testing::start_guard(
            *guard, 200, {"/bin/sh", "-c", quorvel::testing::stubborn_with_setsid_children(pids_file, 10)});
        ASSERT_TRUE(run) << "the guard did not start";
        auto const pids = quorvel::testing::await_pids(pids_file, 10, std::chrono::seconds(30));
        ASSERT_EQ(pids.size(), 10u) << "the program did not start its ten children";
        run->lifeline.close();
        ASSERT_TRUE(quorvel::testing::ended_within(run->guard, HANG_LIMIT)) << "the guard did not end";
        // A process sent SIGKILL may take a moment to be gone.
        bool const gone = eventually([&] { return std::none_of(pids.begin(), pids.end(), is_running); });
        left_behind += gone ? 0 : 1;
        EXPECT_TRUE(gone) << "children outlived their guard";
        kill_all(pids);
    }
    std::printf("guard alone: %d of %d stops left children behind\n", left_behind, stops);
}

// A descendant that forks a copy of itself into a new session every few ms and ends, for ever: the guard ends
// all of it, whether Quorvel stops the group (with a stop wait that is over at once) or Quorvel dies.
TEST(GuardAlone, AChainThatKeepsForkingIntoNewSessionsEndsWithEveryKindOfStop) {
    auto const guard = child_guard_program();
    ASSERT_TRUE(guard);
    for (bool const lifeline : {false, true}) {
        SCOPED_TRACE(lifeline ? "Quorvel dies" : "Quorvel stops the group");
        quorvel::testing::TempDir tmp;
        auto const chain = tmp.path() / "chain.sh", log = tmp.path() / "chain.log";
        quorvel::testing::write_forking_chain(chain, log);
        std::vector<std::string> const program{
            "/bin/sh", "-c", "trap '' TERM; /bin/sh '" + chain.string() + "' & while :; do sleep 0.05; done"};
        // The chain runs a while before the stop, its copies long gone from the program's group.
        auto const running_a_while = [&] {
            return eventually([&] { return read_pids(log).size() > 20; }, HANG_LIMIT);
        };
        std::chrono::steady_clock::time_point began;
        if (lifeline) {
            auto run = quorvel::testing::start_guard(*guard, 200, program);
            ASSERT_TRUE(run) << "the guard did not start";
            ASSERT_TRUE(running_a_while()) << "the chain never ran";
            began = std::chrono::steady_clock::now();
            run->lifeline.close();
            EXPECT_TRUE(quorvel::testing::ended_within(run->guard, HANG_LIMIT))
                << "the guard is still chasing";
        } else {
            CommandLine command;
            command.program = program[0];
            command.args = {program[1], program[2]};
            auto running = spawn_process(command);
            ASSERT_TRUE(running) << running.error().message();
            ASSERT_TRUE(running_a_while()) << "the chain never ran";
            began = std::chrono::steady_clock::now();
            running->child.terminate();
            auto stopping = std::async(std::launch::async, [&] { running->child.finish_stop([](auto) {}); });
            if (stopping.wait_for(HANG_LIMIT) != std::future_status::ready) {
                ADD_FAILURE() << "the guard is still chasing";
                kill_own_children();
            }
            stopping.get();
        }
        auto const took = std::chrono::steady_clock::now() - began;
        bool const runs = quorvel::testing::chain_runs(log, std::chrono::seconds(5));
        EXPECT_FALSE(runs) << "the chain lives on";
        std::printf(
            "the chain's stop took %lld ms\n",
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        if (runs)
            quorvel::testing::end_chain(log);
    }
}

// Children start with the descriptor limit this process had before it raised its own, with the guard and
// without it.
TEST(SpawnProcess, ChildrenStartWithTheDescriptorLimitThisProcessStartedWith) {
    auto const start = quorvel::testing::recorded_start_limit();
    if (!start)
        GTEST_SKIP() << "the hard limit leaves nothing to raise";
    for (bool const lives_on : {false, true}) {
        SCOPED_TRACE(lives_on ? "lives on" : "guarded");
        CommandLine command;
        command.program = "/bin/sh";
        command.args = {"-c", "grep 'Max open files' /proc/$$/limits"};
        command.out = Stdio::pipe;
        command.lives_on = lives_on;
        auto const finished = run_bounded(command);
        ASSERT_TRUE(finished) << finished.error().message();
        EXPECT_EQ(quorvel::testing::soft_descriptor_limit(finished->out), std::to_string(*start))
            << finished->out;
    }
}

// What the guard adopts and then ends on its own is reaped at once, not left a zombie while the program runs.
TEST(GuardedChildren, AnAdoptedDescendantIsReapedWhenItEnds) {
    quorvel::testing::TempDir tmp;
    auto const pid_file = tmp.path() / "short";
    CommandLine command;
    command.program = "/bin/sh";
    command.args = {"-c", "setsid -f sh -c 'echo $$ > \"" + pid_file.string() + ".tmp\"; mv \"" +
                              pid_file.string() + ".tmp\" \"" + pid_file.string() +
                              "\"; sleep 0.2'; exec sleep 1000"};
    auto running = spawn_process(command);
    ASSERT_TRUE(running) << running.error().message();
    ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }));
    auto const pids = read_pids(pid_file);
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(pids[0])); }));
    EXPECT_FALSE(running->child.has_ended());
    running->child.terminate();
    running->child.finish_stop(real_sleeper());
}

// A program that lives on its own is this process's child itself, with no guard in between, leads a session
// of its own and starts with every signal at its default, whatever this process did to its own.
TEST(LivesOn, TheProgramHasItsOwnSessionAndDefaultSignals) {
    CommandLine command;
    command.program = "/bin/sleep";
    command.args = {"1000"};
    command.lives_on = true;
    Result<RunningProcess> running = fail("not started");
    with_careless_parent([&] { running = spawn_process(command); });
    ASSERT_TRUE(running) << running.error().message();
    pid_t const pid = running->child.pid();
    EXPECT_EQ(stat_field(pid, 2), ::getpid());
    EXPECT_EQ(stat_field(pid, 3), pid);
    EXPECT_EQ(stat_field(pid, 4), pid);
    EXPECT_EQ(signal_masks(pid), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    EXPECT_EQ(read_text("/proc/" + std::to_string(pid) + "/cmdline"),
              std::string("/bin/sleep") + '\0' + "1000" + '\0');
    running->child.terminate();
    EXPECT_EQ(ended(running->child), 128 + SIGTERM);
}

} // namespace
} // namespace quorvel::platform
