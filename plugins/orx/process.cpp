/*
 * Starts child processes with posix_spawn and drives them to their end. spawn_process turns a
 * ProcessSpec into file actions for each of the three standard streams, spawn attributes that make
 * the child lead a new process group with an empty signal mask and default dispositions, and
 * argv/envp arrays; the parent keeps the opposite pipe ends in a RunningProcess. finish_run pumps
 * input and output through poll until every parent end is closed, and only then waits.
 * ChildProcess holds the pid until it is reaped: every reaping path sets it to -1, and release
 * hands an unreaped pid to a background thread.
 */
#include "plugins/orx/process.hpp"

#include "base/files.hpp"
#include "runtime/runtime.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace quorvel::orx {

// The self-move check matters because reset would otherwise close the descriptor that is about to
// be taken over.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

void UniqueFd::reset() {
    if (m_fd >= 0)
        ::close(m_fd);
    // The field is left at -1 even when nothing was open, so a second reset or the destructor
    // never closes a number twice.
    m_fd = -1;
}

namespace {

// A normal exit gives its status, and a signal gives 128 plus its number, so SIGTERM (15) gives
// 143. Any other status maps to 1.
int exit_code(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

// Ignores the SIGPIPE a write to a closed pipe raises, for this thread only, whatever the process does with
// it.
class SigpipeBlock {
  public:
    SigpipeBlock() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, &m_old);
    }
    // Before the old mask is restored, each SIGPIPE left pending is taken with a zero timeout, so
    // unblocking can't deliver a signal raised while the block was active.
    ~SigpipeBlock() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        timespec zero{0, 0};
        while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }

  private:
    sigset_t m_old;
};

// Copies the current environment, keeping the first entry for each name and skipping entries
// without '=' or with an empty name. It then applies spec.environment in order: nothing erases the
// name and a value sets it. New names go to the end and erased ones are skipped on output. For
// example, with PATH and HOME present, setting FOO=1 and unsetting HOME yields PATH=…, FOO=1.
std::vector<std::string> environment_for(ProcessSpec const& spec) {
    std::map<std::string, std::string> vars;
    std::vector<std::string> order;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto const eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0)
            continue;
        std::string name(entry.substr(0, eq));
        if (vars.emplace(name, std::string(entry.substr(eq + 1))).second)
            order.push_back(std::move(name));
    }
    for (auto const& [name, value] : spec.environment) {
        if (!value) {
            vars.erase(name);
        } else if (vars.insert_or_assign(name, *value).second) {
            order.push_back(name);
        }
    }
    std::vector<std::string> out;
    for (auto const& name : order)
        if (auto it = vars.find(name); it != vars.end())
            out.push_back(name + "=" + it->second);
    return out;
}

// Both ends are close-on-exec, so they leak into no spawned program. The child receives its end
// only through the dup2 action, and the duplicate lacks that flag.
Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return fail(errno_text(errno));
    return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// These wrappers release the spawn objects on every return path, including the early failure
// returns of QV_ASSIGN_OR_RETURN.
struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() { posix_spawnattr_init(&attr); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

} // namespace

ChildProcess::ChildProcess(pid_t pid) : m_pid(pid) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : m_pid(std::exchange(other.m_pid, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        m_pid = std::exchange(other.m_pid, -1);
    }
    return *this;
}

// The group is signalled only while its leader has not been reaped, so its id can't belong to anyone else.
void ChildProcess::terminate() const {
    if (m_pid > 0)
        ::kill(-m_pid, SIGTERM);
}

void ChildProcess::kill() const {
    if (m_pid > 0)
        ::kill(-m_pid, SIGKILL);
}

// WNOHANG returns 0 while the child runs. ECHILD means the pid is no longer a child of this
// process, so tracking stops with code 1. Other errors keep it tracked.
std::optional<int> ChildProcess::try_wait() {
    if (m_pid <= 0)
        return std::nullopt;
    int status = 0;
    pid_t const r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
        m_pid = -1;
        return exit_code(status);
    }
    if (r < 0 && errno == ECHILD) {
        m_pid = -1;
        return 1;
    }
    return std::nullopt;
}

// A wait interrupted by a signal is retried. Any other failure reports 1. The pid is cleared in
// every case, so the destructor starts no reaper thread.
int ChildProcess::wait() {
    if (m_pid <= 0)
        return 1;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(m_pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    m_pid = -1;
    return r < 0 ? 1 : exit_code(status);
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    if (auto code = try_wait())
        return code;
    // This line is reached for an untracked child, because try_wait returns nothing in that case.
    if (m_pid <= 0)
        return 1;
    // A pidfd becomes readable when the process exits. Polling it bounds the wait without reaping,
    // and the following wait() then returns at once.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0)));
    if (!pidfd)
        return wait(); // a kernel without process descriptors: the wait can't be bounded
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    // The remaining time is recomputed on each pass, so an interrupted poll doesn't stretch the
    // total. For example, a 500 ms timeout interrupted after 200 ms polls again for about 300 ms.
    for (;;) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{pidfd.get(), POLLIN, 0};
        int const r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (r > 0)
            return wait();
        // On timeout or a poll failure, a last non-blocking check decides between the code and
        // nothing.
        if (r == 0 || (r < 0 && errno != EINTR))
            return try_wait();
    }
}

void ChildProcess::release() {
    // The pid is cleared first, so later calls and the destructor do nothing. The thread blocks in
    // waitpid until the child exits.
    pid_t const pid = std::exchange(m_pid, -1);
    if (pid <= 0)
        return;
    runtime::Runtime::spawn_thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    });
}

// Entries accumulate rather than replace, so a later entry for the same name wins when
// environment_for applies them in order.
void ProcessSpec::set_env(std::string name, std::string value) {
    environment.emplace_back(std::move(name), std::move(value));
}

Result<RunningProcess> spawn_process(ProcessSpec const& spec) {
    RunningProcess running;
    FileActions fa;
    // The child's pipe ends must stay open until posix_spawn has run the dup2 actions. They close
    // when this function returns, leaving only the parent's ends, so EOF reaches both sides.
    UniqueFd child_ends[3];
    Stdio const modes[3] = {spec.in, spec.out, spec.err};
    UniqueFd* parent_ends[3] = {&running.in, &running.out, &running.err};
    for (int fd = 0; fd < 3; ++fd) {
        switch (modes[fd]) {
        case Stdio::null:
            posix_spawn_file_actions_addopen(&fa.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
            break;
        case Stdio::inherit:
            break;
        case Stdio::pipe: {
            QV_ASSIGN_OR_RETURN(auto ends, make_pipe());
            // For stdin, the child reads the read end and the parent writes. For out and err, the
            // roles are reversed.
            if (fd == 0) {
                child_ends[fd] = std::move(ends.first);
                *parent_ends[fd] = std::move(ends.second);
            } else {
                child_ends[fd] = std::move(ends.second);
                *parent_ends[fd] = std::move(ends.first);
            }
            posix_spawn_file_actions_adddup2(&fa.actions, child_ends[fd].get(), fd);
            break;
        }
        }
    }
    // Nothing of this process but the three streams reaches the child, whatever another library left open.
    posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);

    std::error_code ec;
    std::filesystem::path program = spec.program;
    // posix_spawn resolves the path after the chdir action. A relative path with a directory part,
    // such as "bin/tool", is therefore made absolute against the parent's directory first. A bare
    // name is left relative to the new directory.
    if (spec.working_dir && !spec.working_dir->empty()) {
        if (program.is_relative() && program.has_parent_path())
            program = std::filesystem::absolute(program, ec);
        posix_spawn_file_actions_addchdir_np(&fa.actions, spec.working_dir->c_str());
    }

    SpawnAttr sa;
    // Neither a mask blocked in the calling thread nor a handler disposition reaches the child.
    // SIGKILL and SIGSTOP are removed because their dispositions cannot be changed.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setsigmask(&sa.attr, &none);
    posix_spawnattr_setsigdefault(&sa.attr, &defaults);
    // A process group of 0 makes the child's pid its group id, which the negative-pid kill calls
    // rely on.
    posix_spawnattr_setpgroup(&sa.attr, 0);
    posix_spawnattr_setflags(&sa.attr,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> args{program.string()};
    args.insert(args.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env = environment_for(spec);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns the error number itself instead of setting errno.
    int const rc = posix_spawn(&pid, program.c_str(), &fa.actions, &sa.attr, argv.data(), envp.data());
    if (rc != 0)
        return fail(errno_text(rc));
    running.child = ChildProcess(pid);
    return running;
}

Result<Finished> run_to_end(ProcessSpec const& spec, std::string_view input) {
    QV_ASSIGN_OR_RETURN(RunningProcess p, spawn_process(spec));
    return finish_run(std::move(p), input);
}

Result<Finished> finish_run(RunningProcess p, std::string_view input) {
    Finished finished;
    {
        SigpipeBlock no_sigpipe;
        std::size_t written = 0;
        // With nothing to send, stdin is closed at once, so the child sees EOF immediately.
        if (p.in && input.empty())
            p.in.reset();
        // A blocking write would wait for the whole input while the child waits for us to read its output.
        if (p.in)
            ::fcntl(p.in.get(), F_SETFL, ::fcntl(p.in.get(), F_GETFL) | O_NONBLOCK);
        char buffer[8192];
        // The loop runs until each parent end is closed. Streams that are not piped were never
        // opened and don't hold it up.
        while (p.in || p.out || p.err) {
            pollfd fds[3];
            nfds_t n = 0;
            UniqueFd* owners[3];
            for (UniqueFd* fd : {&p.in, &p.out, &p.err}) {
                if (*fd) {
                    fds[n] = {fd->get(), static_cast<short>(fd == &p.in ? POLLOUT : POLLIN), 0};
                    owners[n++] = fd;
                }
            }
            // There is no timeout; each pass waits until some stream is ready.
            if (::poll(fds, n, -1) < 0) {
                if (errno == EINTR)
                    continue;
                // Returning here drops p, so its ChildProcess releases the still-running child to
                // a reaper thread.
                return fail(errno_text(errno));
            }
            for (nfds_t i = 0; i < n; ++i) {
                if (fds[i].revents == 0)
                    continue;
                UniqueFd& fd = *owners[i];
                if (&fd == &p.in) {
                    ssize_t const w = ::write(fd.get(), input.data() + written, input.size() - written);
                    // EAGAIN means the pipe is full, and the rest is written on a later pass.
                    // Because SIGPIPE is blocked, a closed reader surfaces here as EPIPE and not
                    // as a signal.
                    if (w < 0 && errno != EINTR && errno != EAGAIN)
                        return fail(errno_text(errno));
                    if (w > 0)
                        written += static_cast<std::size_t>(w);
                    // Closing as soon as everything is written gives the child EOF on its input.
                    if (written == input.size())
                        fd.reset();
                    continue;
                }
                ssize_t const r = ::read(fd.get(), buffer, sizeof buffer);
                if (r < 0 && (errno == EINTR || errno == EAGAIN))
                    continue;
                if (r < 0)
                    return fail(errno_text(errno));
                if (r == 0) {
                    // EOF on out or err closes that end, and it drops out of the poll set.
                    fd.reset();
                    continue;
                }
                (&fd == &p.out ? finished.out : finished.err).append(buffer, static_cast<std::size_t>(r));
            }
        }
    }
    // The wait happens after the stream scope ends, so SIGPIPE is unblocked again by then.
    finished.code = p.child.wait();
    return finished;
}

} // namespace quorvel::orx
