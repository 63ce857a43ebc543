/*
 * Tests the reader loop's line splitting and cutting, the limits of the kept lines, the channel's
 * timeout and gone-receiver cases, and stopping editors. The reader is fed through a real pipe by
 * a writer thread. Stops are checked on /bin/sh children, some of which ignore SIGTERM, and the
 * sleeper is replaced by a counter so that the reaper's looks can be counted.
 */
#include "platform/process.hpp"
#include "plugins/orx/editor.hpp"
#include "plugins/orx/orx_fixture.hpp"
#include "testing/process_state.hpp"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace quorvel::orx::test {
namespace {

using ::testing::ElementsAre;

using quorvel::testing::is_running;

// A line that is not UTF-8 ends what is sent (the receiver hears `stopped`), but the stream is still read to
// its end: the writer's every byte goes through.
TEST(ForwardOutputLines, SendsEachLineWithoutItsLineEndAndStopsAtBadText) {
    struct Case {
        std::string written;
        std::vector<std::string> lines;
        // closed is the status expected once a stream ends normally; cases that hit text that
        // isn't UTF-8 expect stopped.
        LineChannel::Receiver::Status end = LineChannel::Receiver::Status::closed;
    };
    std::string after_bad;
    // This is well over what a pipe buffers, so the writer blocks unless the reader keeps draining
    // the stream after the bad line.
    for (int i = 0; i < 20000; ++i)
        after_bad += "still talking " + std::to_string(i) + "\n";
    // "\n\r\n" gives two empty lines. With LINE_LIMIT-1 bytes already taken, only 0xC3 of "é"
    // fits, so it is cut off. With LINE_LIMIT-2 bytes taken, "é" fits exactly and the cut falls
    // after it.
    Case const cases[] = {
        {"a\nb\r\nlast", {"a", "b", "last"}},
        {"\n\r\n", {"", ""}},
        {"ok\nbad \xff\nnever\n", {"ok"}, LineChannel::Receiver::Status::stopped},
        {"ok\nbad \xff\n" + after_bad, {"ok"}, LineChannel::Receiver::Status::stopped},
        {"", {}},
        // Of a long line only the first LINE_LIMIT bytes are kept, less a character the cut would split.
        {std::string(LINE_LIMIT + 20000, 'a') + "\nnext", {std::string(LINE_LIMIT, 'a'), "next"}},
        {std::string(LINE_LIMIT - 1, 'a') + "\xc3\xa9 and more\n", {std::string(LINE_LIMIT - 1, 'a')}},
        {std::string(LINE_LIMIT - 2, 'a') + "\xc3\xa9 and more",
         {std::string(LINE_LIMIT - 2, 'a') + "\xc3\xa9"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.written.substr(0, 40));
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        // More than a pipe holds: written while the reader reads. A reader that stopped early would make the
        // write fail (EPIPE; SIGPIPE is held off this thread so that the binary goes on).
        std::thread writer([&] {
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            // SIGPIPE is blocked on this thread only, so a write to a closed pipe fails with EPIPE
            // instead of ending the test binary.
            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            std::size_t written = 0;
            while (written < c.written.size()) {
                ssize_t const w = ::write(fds[1], c.written.data() + written, c.written.size() - written);
                // A failed write ends the loop early, and the expectation below then reports the
                // short count.
                if (w <= 0)
                    break;
                written += static_cast<std::size_t>(w);
            }
            EXPECT_EQ(written, c.written.size()) << "the reader closed the stream before its end";
            ::close(fds[1]);
        });
        auto [sender, receiver] = LineChannel::open();
        // This runs on the test thread while the writer fills the pipe, and it returns at end of
        // stream.
        forward_output_lines(UniqueFd(fds[0]), std::move(sender));
        writer.join();
        std::vector<std::string> got;
        std::string line;
        // The sender is already gone here, so the deadline only bounds a channel that never
        // closes.
        auto const soon = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        auto status = LineChannel::Receiver::Status::line;
        while ((status = receiver.receive_until(soon, line)) == LineChannel::Receiver::Status::line)
            got.push_back(line);
        EXPECT_EQ(got, c.lines);
        EXPECT_EQ(status, c.end);
    }
}

TEST(KeptLines, KeepsTheFirstLinesUpToACountOrASizeWhicheverComesFirst) {
    auto const lines = [](std::size_t n, std::string const& line) {
        return std::vector<std::string>(n, line);
    };
    auto const joined = [](std::vector<std::string> const& list) {
        std::string out;
        for (std::size_t i = 0; i < list.size(); ++i)
            out += (i ? "\n" : "") + list[i];
        return out;
    };
    std::string const half(KEPT_BYTES / 2, 'h');
    struct Case {
        char const* name;
        std::vector<std::string> written;
        std::vector<std::string> kept;
    };
    // "a byte over it" joins to KEPT_BYTES+1, so "short" is refused too, even though it would fit
    // on its own. "one line of the whole size" fits without a separator, but the following ""
    // would need one byte.
    Case const cases[] = {
        {"none", {}, {}},
        {"as many lines as kept", lines(KEPT_LINES, "x"), lines(KEPT_LINES, "x")},
        {"one line more", lines(KEPT_LINES + 1, "x"), lines(KEPT_LINES, "x")},
        {"empty lines count too", lines(KEPT_LINES + 5, ""), lines(KEPT_LINES, "")},
        {"exactly the size once joined",
         {half, std::string(KEPT_BYTES - half.size() - 1, 'b')},
         {half, std::string(KEPT_BYTES - half.size() - 1, 'b')}},
        {"a byte over it", {half, std::string(KEPT_BYTES - half.size(), 'b'), "short"}, {half}},
        {"one line of the whole size", {std::string(KEPT_BYTES, 'w'), ""}, {std::string(KEPT_BYTES, 'w')}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        KeptLines kept;
        for (auto const& line : c.written)
            kept.add(line);
        EXPECT_EQ(kept.text(), joined(c.kept));
        // The byte limit holds in every case, including the joins with separators.
        EXPECT_LE(kept.text().size(), KEPT_BYTES);
    }
}

TEST(LineChannel, AReceiverThatIsGoneRefusesLinesAndATimeoutIsTold) {
    auto [sender, receiver] = LineChannel::open();
    std::string line;
    // A deadline of now with nothing queued returns timed_out without blocking.
    EXPECT_EQ(receiver.receive_until(std::chrono::steady_clock::now(), line),
              LineChannel::Receiver::Status::timed_out);
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(sender.send("late"));
}

TEST(StopChild, AProcessThatIgnoresTerminationIsKilledAfterFiftyLooks) {
    quorvel::testing::TempDir tmp;
    auto const ready = tmp.path() / "ready";
    platform::CommandLine command;
    command.program = "/bin/sh";
    // The ready file is written after the trap is set, so SIGTERM is already ignored when the stop
    // begins.
    command.args = {"-c", "trap '' TERM; touch '" + ready.string() + "'; while :; do sleep 0.05; done"};
    command.in = platform::Stdio::pipe;
    auto running = platform::spawn_process(command);
    ASSERT_TRUE(running);
    ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));
    pid_t const pid = running->child.pid();
    std::atomic<int> looks = 0;
    std::vector<EditorProcess> stopping;
    stopping.push_back(EditorProcess{std::move(running->child), std::move(running->in)});
    // The fake sleeper does not sleep, so the 50 looks counted go by at once.
    stop_children(std::move(stopping), [&](std::chrono::milliseconds pause) {
        EXPECT_EQ(pause, std::chrono::milliseconds(100));
        ++looks;
    });
    EXPECT_EQ(looks, 50);
    // kill with signal 0 fails only once the pid is gone, so a zombie left unreaped would still
    // succeed.
    EXPECT_NE(::kill(pid, 0), 0); // reaped, not a zombie
}

TEST(StopChildren, EditorsShareOneStopWaitThatEndsOnceAllHaveEnded) {
    struct Case {
        char const* name;
        int stubborn; // of three
        bool whole_wait;
    };
    Case const cases[] = {
        {"all obey", 0, false}, {"one ignores SIGTERM", 1, true}, {"all ignore it", 3, true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        quorvel::testing::TempDir tmp;
        std::vector<EditorProcess> editors;
        std::vector<pid_t> pids;
        for (int i = 0; i < 3; ++i) {
            auto const ready = tmp.path() / std::to_string(i);
            platform::CommandLine command;
            command.program = "/bin/sh";
            // The first `stubborn` shells ignore SIGTERM; the rest exit when they receive it.
            command.args = {"-c", std::string(i < c.stubborn ? "trap '' TERM; " : "") + "touch '" +
                                      ready.string() + "'; while :; do sleep 0.05; done"};
            command.in = platform::Stdio::pipe;
            auto running = platform::spawn_process(command);
            ASSERT_TRUE(running);
            ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));
            pids.push_back(running->child.pid());
            editors.push_back({std::move(running->child), std::move(running->in)});
        }
        std::atomic<int> looks = 0;
        stop_children(std::move(editors), [&](std::chrono::milliseconds pause) {
            EXPECT_EQ(pause, std::chrono::milliseconds(100));
            ++looks;
            // The 10 ms pause gives obeying shells time to exit, so when all obey the wait ends
            // before 50 looks.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        });
        if (c.whole_wait)
            EXPECT_EQ(looks, 50);
        else
            EXPECT_LT(looks, 50);
        for (pid_t pid : pids)
            EXPECT_NE(::kill(pid, 0), 0); // reaped, not a zombie
    }
}

TEST(StopChild, TerminationStopsTheWholeProcessGroup) {
    quorvel::testing::TempDir tmp;
    auto const grandchild = tmp.path() / "grandchild";
    platform::CommandLine command;
    command.program = "/bin/sh";
    // The shell waits on a background sleep and writes that sleep's pid to a file. The sleep ends
    // only if the stop reaches the whole process group.
    command.args = {"-c", "sleep 1000 & echo $! > '" + grandchild.string() + "'; wait"};
    auto running = platform::spawn_process(command);
    ASSERT_TRUE(running);
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        // A size over 1 means at least one digit and a newline have been written.
        return fs::file_size(grandchild, ec) > 1 && !ec;
    }));
    std::ifstream in(grandchild);
    pid_t sleeper = 0;
    in >> sleeper;
    std::vector<EditorProcess> stopping;
    // An empty descriptor stands for the input, since this child was started without a pipe.
    stopping.push_back(EditorProcess{std::move(running->child), UniqueFd()});
    stop_children(std::move(stopping), real_sleeper());
    // The grandchild is not ours to reap: it has stopped once it is gone or a zombie.
    EXPECT_TRUE(eventually([&] { return !is_running(sleeper); }));
}

} // namespace
} // namespace quorvel::orx::test
