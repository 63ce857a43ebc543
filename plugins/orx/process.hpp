#pragma once

// Child processes as the plug-in runs them: an explicit program path, argument array and environment, never a
// shell; standard streams wired to the null device, inherited, or to close-on-exec pipes; each child leads a
// process group of its own, so that stopping it stops what it started; every child is reaped.
//
// A `ChildProcess` is owned by one holder at a time and may move between threads. Dropping one that has not
// been seen to end lets it run on and leaves a detached thread that waits for it, so it never stays a zombie.

#include "base/result.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::orx {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    void reset();

  private:
    int m_fd = -1;
};

class ChildProcess {
  public:
    ChildProcess() = default;
    explicit ChildProcess(pid_t pid);
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ~ChildProcess() { release(); }

    pid_t pid() const { return m_pid; }
    // Still ours and not yet seen to end.
    bool tracked() const { return m_pid > 0; }

    // Asks the process group to end (SIGTERM), or ends it (SIGKILL). Failures are ignored.
    void terminate() const;
    void kill() const;

    // Without waiting: the exit code when the process has ended (it is reaped then), else nothing.
    std::optional<int> try_wait();
    // Waits as long as it takes; the exit code, 128 + the signal's number for a process a signal ended.
    int wait();
    // Waits at most `timeout`; nothing when the process is still running then.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);

    // Lets the process go without stopping it (see the file comment).
    void release();

  private:
    pid_t m_pid = -1;
};

enum class Stdio { null, inherit, pipe };

// What to start. `environment` holds the changes to the application's own environment: a value sets the
// variable, nothing removes it.
struct ProcessSpec {
    std::filesystem::path program;
    std::vector<std::string> args; // after the program itself
    std::optional<std::filesystem::path> working_dir;
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    Stdio in = Stdio::null;
    Stdio out = Stdio::inherit;
    Stdio err = Stdio::inherit;

    void set_env(std::string name, std::string value);
};

struct RunningProcess {
    ChildProcess child;
    UniqueFd in;  // write end, when `in` is a pipe
    UniqueFd out; // read ends, when piped
    UniqueFd err;
};

// Starts the process. Fails with the system's reason (for example "No such file or directory").
Result<RunningProcess> spawn_process(ProcessSpec const& spec);

struct Finished {
    int code = 0;
    std::string out; // what the piped streams carried
    std::string err;
};

// Starts the process, writes `input` to its standard input when that is a pipe and closes it, collects the
// piped output and waits for the end. Fails with the system's reason when it can't start it or a write or
// read fails; after a failed write the process is let go.
Result<Finished> run_to_end(ProcessSpec const& spec, std::string_view input = {});
// The same for a process already started.
Result<Finished> finish_run(RunningProcess process, std::string_view input = {});

} // namespace quorvel::orx
