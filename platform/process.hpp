#pragma once

// Child processes, as every part of Quorvel starts them: an explicit program path, argument array and
// environment, never a shell; only standard input, output and error reach the child (wired to the null
// device, inherited, or to close-on-exec pipes); an empty signal mask and default signal dispositions; and a
// process group of its own, so that stopping a child stops what it started.
//
// No child outlives Quorvel: each runs under a small guard (quorvel-child-guard, the leader of the child's
// group) that holds the read end of a pipe only this process writes to. When Quorvel ends, however it ends,
// the pipe ends and the guard stops the group: SIGTERM, the stop wait (5 s), SIGKILL. To Quorvel the guard
// looks like the program itself (its exit code is the program's). The guard is also the subreaper of the
// program's descendants, so one that leaves the group (a daemon that forks twice and calls setsid) is still
// ended with it, whether Quorvel stops the group or Quorvel ends. Quorvel's own stop never kills a guard:
// once its wait is over it tells the guard to end everything now and waits for the guard to end, since a
// guard killed halfway would hand what it adopted to init.
//
// Children start with the descriptor limit Quorvel itself was started with, not the one it raised its own
// to (descriptors.hpp).
//
// The one exception is a program meant to live on its own (`CommandLine::lives_on`): it gets a session of its
// own and no guard, and nothing of Quorvel's end reaches it.
//
// A `ChildProcess` is owned by one holder at a time and may move between threads. Dropping one that has not
// been seen to end lets it run on; one reaper thread of the process reaps it once it ends, so it never stays
// a zombie and no thread is held per child.

#include "base/result.hpp"
#include "base/unique_fd.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::platform {

// How long a stopped process group gets between SIGTERM and SIGKILL: 50 looks 100 ms apart.
inline constexpr int STOP_LOOKS = 50;
inline constexpr std::chrono::milliseconds STOP_PAUSE{100};

// How the stop wait passes its pauses; tests pass one that returns at once.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
Sleeper real_sleeper();

class ChildProcess {
  public:
    ChildProcess() = default;
    // `guarded`: the process is the guard of the program, which ends the rest of the group on request.
    explicit ChildProcess(pid_t pid, bool guarded = false);
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ~ChildProcess() { release(); }

    // The leader of the child's process group.
    pid_t pid() const { return m_pid; }
    // Still ours and not yet reaped.
    bool tracked() const { return m_pid > 0; }
    // Whether the process is the program's guard.
    bool guarded() const { return m_guarded; }

    // Asks the process group to end (SIGTERM). Failures are ignored.
    void terminate() const;
    // Ends the group now, after the stop wait: a guard is asked to kill everything and end (it is never
    // killed itself), a process without one gets SIGKILL with its group.
    void end_now() const;

    // Whether the leader has ended, without reaping it: while it is unreaped its id can't be reused, so the
    // group can still be signalled safely.
    bool has_ended() const;
    // Without waiting: the exit code when the process has ended (it is reaped then), else nothing.
    std::optional<int> try_wait();
    // Waits as long as it takes; the exit code, 128 + the signal's number for a process a signal ended.
    int wait();
    // Waits at most `timeout`; nothing when the process is still running then.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);

    // The whole stop after `terminate`: up to STOP_LOOKS looks STOP_PAUSE apart for the leader to end, then
    // `end_now`, a wait for the leader to end, SIGKILL to the group (for a guard, to what the group may
    // still hold once it has ended), and the leader reaped. Waits as long as the guard takes.
    void finish_stop(Sleeper const& sleep);

    // Lets the process go without stopping it (see the file comment).
    void release();

  private:
    pid_t m_pid = -1;
    bool m_guarded = false;
};

enum class Stdio { null, inherit, pipe };

// What to start: the command line, its working folder, its environment and its standard streams.
// `environment` holds the changes to Quorvel's own environment: a value sets the variable, nothing removes
// it.
struct CommandLine {
    std::filesystem::path program;
    std::vector<std::string> args; // after the program itself
    std::optional<std::filesystem::path> working_dir;
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    Stdio in = Stdio::null;
    Stdio out = Stdio::inherit;
    Stdio err = Stdio::inherit;
    // The program lives on its own: a session of its own, outside Quorvel's process group, without the
    // guard, so that Quorvel's end leaves it running. `ChildProcess::terminate` still reaches it while it is
    // tracked.
    bool lives_on = false;

    void set_env(std::string name, std::string value);
};

struct RunningProcess {
    ChildProcess child;
    UniqueFd in;  // write end, when `in` is a pipe
    UniqueFd out; // read ends, when piped
    UniqueFd err;
};

// Starts the process. Fails with the system's reason (for example "No such file or directory").
Result<RunningProcess> spawn_process(CommandLine const& command);

// How much of a child's standard error is kept: it becomes a message, and a child may write without end.
inline constexpr std::size_t ERROR_TEXT_LIMIT = 64 * 1024;

struct Finished {
    int code = 0;
    std::string out; // what a piped standard output carried, whole
    // What a piped standard error carried: at most ERROR_TEXT_LIMIT bytes. A longer one is cut at a UTF-8
    // character's boundary and ends with "…"; the rest was read and dropped.
    std::string err;
};

// Starts the process, writes `input` to its standard input when that is a pipe and closes it, collects the
// piped output and waits for the end. Fails with the system's reason when it can't start it or a write or
// read fails; after a failed write the process is let go. Blocks its thread for as long as the child runs.
Result<Finished> run_to_end(CommandLine const& command, std::string_view input = {});
// The same for a process already started.
Result<Finished> finish_run(RunningProcess process, std::string_view input = {});

// Where the guard program is looked for, in order: beside this program, then where the build put it. Nothing
// when neither holds it; children then start without a guard.
std::optional<std::filesystem::path> child_guard_program();

// Runs that threads take to their end (a tool run by a command body), which another thread may have to stop
// at once: the application's exit stops them with its other children. Each run's own thread reaps its
// process, and a run's group is signalled only while it is listed, which it stays until its leader has
// ended and before it is reaped, so the id is still its own. Any thread.
class ToolRuns {
  public:
    // What a run asked for after `terminate_all` fails with.
    static constexpr char const* CLOSING = "The application is closing.";

    // `run_to_end`, reachable by the calls below while it runs. A failure to start is told after
    // `start_failed`.
    Result<Finished> run(CommandLine const& command, std::string_view input = {},
                         std::string_view start_failed = {});

    // SIGTERM to every run's group; no run starts after this.
    void terminate_all();
    // Whether every run's leader has ended.
    bool all_ended() const;
    // `ChildProcess::end_now` for every run still listed.
    void end_all_now();
    // The process descriptors of the leaders of the runs still listed, for a wait on their ends.
    std::vector<UniqueFd> leaders() const;

  private:
    void leave(pid_t pid);

    mutable std::mutex m_mutex;
    std::vector<std::pair<pid_t, bool>> m_running; // each run's leader and whether it is a guard
    bool m_closing = false;
};

// How long the exit waits for the guards to end what they hold once the stop wait is over. A guard still
// busy then is let go and finishes on its own after Quorvel has ended.
inline constexpr std::chrono::milliseconds EXIT_REPORT_WAIT{2500};

// Stopping several groups at once, each already sent `terminate` (and `tools`, when given, already sent
// `terminate_all`): one wait of up to STOP_LOOKS looks STOP_PAUSE apart, shared by all and over as soon as
// every leader has ended, then `end_now` for each, one wait for the leaders to end (at most `report_wait`
// when given, else as long as it takes), SIGKILL to each ended leader's group and each ended leader reaped (a
// tool run is reaped by its own thread). A leader still running after `report_wait` is let go. However many
// ignore SIGTERM, the whole stop takes one wait.
void finish_stops(std::vector<ChildProcess*> const& children, Sleeper const& sleep, ToolRuns* tools = nullptr,
                  std::optional<std::chrono::milliseconds> report_wait = std::nullopt);

} // namespace quorvel::platform
