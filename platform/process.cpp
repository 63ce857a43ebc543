#include "platform/process.hpp"

#include "base/files.hpp"
#include "platform/descriptors.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

extern char** environ;

namespace quorvel::platform {

namespace {

// Descriptors the guard finds its lifeline and its start report on.
constexpr int GUARD_LIFELINE_FD = 3;
constexpr int GUARD_START_FD = 4;
// The one the guard reports on when it only becomes the program.
constexpr int GUARD_BECOME_START_FD = 3;
// Descriptors that pass to the guard are first moved at or above this, clear of the numbers they go to.
constexpr int HIGH_FD = 10;

int exit_code(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Whether the child `pid` has ended, without reaping it.
bool ended_unreaped(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno == ECHILD;
    return info.si_pid != 0;
}

// The end of a stop wait for the group that `leader` leads: a guard is asked to kill the rest and end itself
// (it takes SIGUSR1 only from its parent); a leader without a guard is killed with its group. The leader is
// unreaped, so its id is still its own.
void end_group_now(pid_t leader, bool guarded) {
    if (guarded)
        ::kill(leader, SIGUSR1);
    else
        ::kill(-leader, SIGKILL);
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

// Reaps the children that were let go, on one thread for the whole process: it waits on their process
// descriptors and reaps each as it ends. Any thread may hand it a child.
class Reaper {
  public:
    static Reaper& instance() {
        // Never destroyed: the thread may still be waiting when the process ends.
        static Reaper* reaper = new Reaper();
        return *reaper;
    }

    void adopt(pid_t pid) {
        int const fd = open_pidfd(pid);
        if (fd < 0 || m_wake < 0) {
            // Without process descriptors, a thread of its own waits for this one child.
            if (fd >= 0)
                ::close(fd);
            std::thread([pid] {
                int status = 0;
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
            }).detach();
            return;
        }
        {
            std::lock_guard lock(m_mutex);
            m_children.emplace_back(pid, fd);
            if (!m_started) {
                m_started = true;
                std::thread([this] { run(); }).detach();
            }
        }
        std::uint64_t one = 1;
        (void)!::write(m_wake, &one, sizeof one);
    }

  private:
    Reaper() : m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    [[noreturn]] void run() {
        for (;;) {
            std::vector<pollfd> fds{{m_wake, POLLIN, 0}};
            std::vector<pid_t> pids{0};
            {
                std::lock_guard lock(m_mutex);
                for (auto const& [pid, fd] : m_children) {
                    fds.push_back({fd, POLLIN, 0});
                    pids.push_back(pid);
                }
            }
            if (::poll(fds.data(), fds.size(), -1) < 0)
                continue;
            if (fds[0].revents != 0) {
                std::uint64_t count;
                (void)!::read(m_wake, &count, sizeof count);
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0)
                    continue;
                int status = 0;
                pid_t const r = ::waitpid(pids[i], &status, WNOHANG);
                if (r == 0 || (r < 0 && errno == EINTR))
                    continue;
                std::lock_guard lock(m_mutex);
                std::erase_if(m_children, [&](auto const& child) {
                    if (child.first != pids[i])
                        return false;
                    ::close(child.second);
                    return true;
                });
            }
        }
    }

    int const m_wake;
    std::mutex m_mutex;
    std::vector<std::pair<pid_t, int>> m_children;
    bool m_started = false;
};

// The read end of the guards' lifeline. Quorvel keeps both ends open for its whole life and never writes; the
// write end is close-on-exec, so that only this process's end makes the pipe end.
int lifeline_read_end() {
    static int const fd = [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return -1;
        int const read_end = ::fcntl(fds[0], F_DUPFD_CLOEXEC, HIGH_FD);
        ::close(fds[0]);
        int const write_end = ::fcntl(fds[1], F_DUPFD_CLOEXEC, HIGH_FD);
        ::close(fds[1]);
        (void)write_end; // held until the process ends
        return read_end;
    }();
    return fd;
}

std::vector<std::string> environment_for(CommandLine const& command) {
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
    for (auto const& [name, value] : command.environment) {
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

Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return fail(errno_text(errno));
    return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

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

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts)
        out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// What the guard says about its program's exec: nothing (the pipe ended) when it succeeded, else its errno.
std::optional<int> read_start_report(int fd) {
    int err = 0;
    std::size_t got = 0;
    while (got < sizeof err) {
        ssize_t const r = ::read(fd, reinterpret_cast<char*>(&err) + got, sizeof err - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    if (got == sizeof err)
        return err;
    return std::nullopt;
}

// Ends a text cut at ERROR_TEXT_LIMIT with "…", within the limit and without splitting a UTF-8 sequence.
void mark_cut(std::string& text) {
    constexpr std::string_view MARK = "\u2026";
    std::size_t end = std::min(text.size(), ERROR_TEXT_LIMIT - MARK.size());
    // Back to the start of the character that would be split: continuation bytes are 10xxxxxx.
    for (std::size_t back = 0;
         back < 3 && end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80;
         ++back)
        --end;
    text.resize(end);
    text += MARK;
}

} // namespace

Sleeper real_sleeper() {
    return [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
}

ChildProcess::ChildProcess(pid_t pid, bool guarded) : m_pid(pid), m_guarded(guarded) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)), m_guarded(std::exchange(other.m_guarded, false)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        m_pid = std::exchange(other.m_pid, -1);
        m_guarded = std::exchange(other.m_guarded, false);
    }
    return *this;
}

// The group is signalled only while its leader is unreaped, so its id can't belong to anyone else.
void ChildProcess::terminate() const {
    if (m_pid > 0)
        ::kill(-m_pid, SIGTERM);
}

void ChildProcess::end_now() const {
    if (m_pid > 0)
        end_group_now(m_pid, m_guarded);
}

bool ChildProcess::has_ended() const {
    return m_pid <= 0 || ended_unreaped(m_pid);
}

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
    if (m_pid <= 0)
        return 1;
    UniqueFd pidfd(open_pidfd(m_pid));
    if (pidfd.get() < 0)
        return wait(); // a kernel without process descriptors: the wait can't be bounded
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{pidfd.get(), POLLIN, 0};
        int const r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (r > 0)
            return wait();
        if (r == 0 || (r < 0 && errno != EINTR))
            return try_wait();
    }
}

void ChildProcess::finish_stop(Sleeper const& sleep) {
    finish_stops({this}, sleep);
}

void ChildProcess::release() {
    pid_t const pid = std::exchange(m_pid, -1);
    if (pid > 0)
        Reaper::instance().adopt(pid);
}

void CommandLine::set_env(std::string name, std::string value) {
    environment.emplace_back(std::move(name), std::move(value));
}

std::optional<std::filesystem::path> child_guard_program() {
    static std::optional<std::filesystem::path> const found = []() -> std::optional<std::filesystem::path> {
        std::error_code ec;
        std::vector<std::filesystem::path> places;
        auto const self = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (!ec)
            places.push_back(self.parent_path() / "quorvel-child-guard");
#if defined(QV_CHILD_GUARD_BUILT) && defined(QV_BUILD_TREE)
        // The build's own copy serves only programs of that build tree (its tests, a program run from it):
        // an installed program never runs a file from wherever it was once built.
        if (!ec && self.string().starts_with(QV_BUILD_TREE "/"))
            places.emplace_back(QV_CHILD_GUARD_BUILT);
#endif
        for (auto const& place : places)
            if (::access(place.c_str(), X_OK) == 0)
                return place;
        return std::nullopt;
    }();
    return found;
}

Result<RunningProcess> spawn_process(CommandLine const& command) {
    RunningProcess running;
    FileActions fa;
    UniqueFd child_ends[3];
    Stdio const modes[3] = {command.in, command.out, command.err};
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

    auto const guard = child_guard_program();
    int const lifeline = guard && !command.lives_on ? lifeline_read_end() : -1;
    UniqueFd start_read, start_write;
    if (guard && (command.lives_on || lifeline >= 0)) {
        // For a program that lives on its own the guard only becomes the program, in a session of its own,
        // so that the program starts with every signal at its default (posix_spawn leaves the C library's own
        // ones ignored); it takes no lifeline then.
        QV_ASSIGN_OR_RETURN(auto ends, make_pipe());
        start_read = std::move(ends.first);
        start_write = UniqueFd(::fcntl(ends.second.get(), F_DUPFD_CLOEXEC, HIGH_FD));
        if (start_write.get() < 0)
            return fail(errno_text(errno));
        int const report_fd = command.lives_on ? GUARD_BECOME_START_FD : GUARD_START_FD;
        if (!command.lives_on)
            posix_spawn_file_actions_adddup2(&fa.actions, lifeline, GUARD_LIFELINE_FD);
        posix_spawn_file_actions_adddup2(&fa.actions, start_write.get(), report_fd);
        posix_spawn_file_actions_addclosefrom_np(&fa.actions, report_fd + 1);
    } else {
        // Nothing of this process but the three streams reaches the child, whatever another library left
        // open.
        posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);
    }

    std::error_code ec;
    std::filesystem::path program = command.program;
    if (command.working_dir && !command.working_dir->empty()) {
        if (program.is_relative() && program.has_parent_path())
            program = std::filesystem::absolute(program, ec);
        posix_spawn_file_actions_addchdir_np(&fa.actions, command.working_dir->c_str());
    }

    SpawnAttr sa;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setsigmask(&sa.attr, &none);
    posix_spawnattr_setsigdefault(&sa.attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (!command.lives_on) {
        posix_spawnattr_setpgroup(&sa.attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    } else if (start_write.get() < 0) {
        flags |= POSIX_SPAWN_SETSID; // without the guard, the new session at least
    }
    // A group leader can't start a session, so the guard that does so for a program living on its own
    // starts in Quorvel's group.
    posix_spawnattr_setflags(&sa.attr, flags);

    // Quorvel raised its own descriptor limit; its children start with the one it was given.
    auto const start_limit = descriptor_limit_at_start();
    std::vector<std::string> args;
    if (start_write.get() >= 0) {
        args.push_back(guard->string());
        if (start_limit)
            args.push_back("--nofile=" + std::to_string(*start_limit));
        if (command.lives_on)
            args.emplace_back("--become");
        else
            args.push_back(std::to_string((STOP_LOOKS * STOP_PAUSE).count()));
    }
    args.push_back(program.string());
    args.insert(args.end(), command.args.begin(), command.args.end());
    auto argv = pointers(args);
    auto env = environment_for(command);
    auto envp = pointers(env);

    std::string const& executable = args.front();
    pid_t pid = -1;
    int const rc = posix_spawn(&pid, executable.c_str(), &fa.actions, &sa.attr, argv.data(), envp.data());
    if (rc != 0)
        return fail(errno_text(rc));
    running.child = ChildProcess(pid, start_write.get() >= 0 && !command.lives_on);
    if (start_write.get() < 0 && start_limit) {
        // Without the guard the limit can only be lowered once the program runs.
        rlimit limit{};
        if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) == 0) {
            limit.rlim_cur = static_cast<rlim_t>(*start_limit);
            (void)::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr);
        }
    }
    if (start_write.get() >= 0) {
        start_write.close();
        if (auto const err = read_start_report(start_read.get())) {
            running.child.wait();
            return fail(errno_text(*err));
        }
    }
    return running;
}

namespace {

// Waits for the process to end without reaping it.
void wait_unreaped(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
}

// `finish_run` on a process the caller keeps: on a failure it is still the caller's. `before_reap`, when
// given, is called once the process has ended and before it is reaped.
Result<Finished> collect_run(RunningProcess& p, std::string_view input,
                             std::function<void()> const& before_reap);

} // namespace

Result<Finished> run_to_end(CommandLine const& command, std::string_view input) {
    QV_ASSIGN_OR_RETURN(RunningProcess p, spawn_process(command));
    return finish_run(std::move(p), input);
}

Result<Finished> finish_run(RunningProcess p, std::string_view input) {
    return collect_run(p, input, nullptr);
}

Result<Finished> ToolRuns::run(CommandLine const& command, std::string_view input,
                               std::string_view start_failed) {
    RunningProcess p;
    {
        std::lock_guard lock(m_mutex);
        if (m_closing)
            return fail(CLOSING);
        auto spawned = spawn_process(command);
        if (!spawned)
            return fail(std::string(start_failed) + spawned.error().message());
        p = std::move(*spawned);
        m_running.emplace_back(p.child.pid(), p.child.guarded());
    }
    // Destroyed before `p`: on every way out the run leaves the list before its process is reaped or let
    // go.
    struct Leave {
        ToolRuns& runs;
        pid_t pid;
        ~Leave() {
            if (pid > 0)
                runs.leave(pid);
        }
    } left{*this, p.child.pid()};
    return collect_run(p, input, [&] { leave(std::exchange(left.pid, -1)); });
}

void ToolRuns::leave(pid_t pid) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_running, [pid](auto const& run) { return run.first == pid; });
}

void ToolRuns::terminate_all() {
    std::lock_guard lock(m_mutex);
    m_closing = true;
    for (auto const& [pid, guarded] : m_running)
        ::kill(-pid, SIGTERM);
}

bool ToolRuns::all_ended() const {
    std::lock_guard lock(m_mutex);
    return std::all_of(m_running.begin(), m_running.end(),
                       [](auto const& run) { return ended_unreaped(run.first); });
}

void ToolRuns::end_all_now() {
    std::lock_guard lock(m_mutex);
    for (auto const& [pid, guarded] : m_running)
        end_group_now(pid, guarded);
}

std::vector<UniqueFd> ToolRuns::leaders() const {
    std::lock_guard lock(m_mutex);
    std::vector<UniqueFd> fds;
    for (auto const& run : m_running)
        if (UniqueFd fd(open_pidfd(run.first)); fd.get() >= 0)
            fds.push_back(std::move(fd));
    return fds;
}

namespace {

Result<Finished> collect_run(RunningProcess& p, std::string_view input,
                             std::function<void()> const& before_reap) {
    Finished finished;
    bool err_cut = false;
    {
        SigpipeBlock no_sigpipe;
        std::size_t written = 0;
        if (p.in.get() >= 0 && input.empty())
            p.in.close();
        // A blocking write would wait for the whole input while the child waits for us to read its output.
        if (p.in.get() >= 0)
            ::fcntl(p.in.get(), F_SETFL, ::fcntl(p.in.get(), F_GETFL) | O_NONBLOCK);
        char buffer[8192];
        while (p.in.get() >= 0 || p.out.get() >= 0 || p.err.get() >= 0) {
            pollfd fds[3];
            nfds_t n = 0;
            UniqueFd* owners[3];
            for (UniqueFd* fd : {&p.in, &p.out, &p.err}) {
                if (fd->get() >= 0) {
                    fds[n] = {fd->get(), static_cast<short>(fd == &p.in ? POLLOUT : POLLIN), 0};
                    owners[n++] = fd;
                }
            }
            if (::poll(fds, n, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return fail(errno_text(errno));
            }
            for (nfds_t i = 0; i < n; ++i) {
                if (fds[i].revents == 0)
                    continue;
                UniqueFd& fd = *owners[i];
                if (&fd == &p.in) {
                    ssize_t const w = ::write(fd.get(), input.data() + written, input.size() - written);
                    if (w < 0 && errno != EINTR && errno != EAGAIN)
                        return fail(errno_text(errno));
                    if (w > 0)
                        written += static_cast<std::size_t>(w);
                    if (written == input.size())
                        fd.close();
                    continue;
                }
                ssize_t const r = ::read(fd.get(), buffer, sizeof buffer);
                if (r < 0 && (errno == EINTR || errno == EAGAIN))
                    continue;
                if (r < 0)
                    return fail(errno_text(errno));
                if (r == 0) {
                    fd.close();
                    continue;
                }
                auto const got = static_cast<std::size_t>(r);
                if (&fd == &p.out) {
                    finished.out.append(buffer, got);
                } else {
                    auto const room = ERROR_TEXT_LIMIT - finished.err.size();
                    finished.err.append(buffer, std::min(got, room));
                    err_cut = err_cut || got > room;
                }
            }
        }
    }
    if (before_reap) {
        wait_unreaped(p.child.pid());
        before_reap();
    }
    finished.code = p.child.wait();
    if (err_cut)
        mark_cut(finished.err);
    return finished;
}

} // namespace

void finish_stops(std::vector<ChildProcess*> const& children, Sleeper const& sleep, ToolRuns* tools,
                  std::optional<std::chrono::milliseconds> report_wait) {
    auto const all_ended = [&] {
        return std::all_of(children.begin(), children.end(),
                           [](ChildProcess* c) { return c->has_ended(); }) &&
               (tools == nullptr || tools->all_ended());
    };
    for (int look = 0; look < STOP_LOOKS && !all_ended(); ++look)
        sleep(STOP_PAUSE);
    // What a leader started may ignore SIGTERM, or outlive a leader that obeyed it. Each leader is still
    // unreaped here, so its group's id is still its own.
    for (ChildProcess* child : children)
        if (!child->has_ended())
            child->end_now();
    if (tools != nullptr)
        tools->end_all_now();
    // The guards report by ending: one wait for them all.
    std::vector<UniqueFd> leaders = tools != nullptr ? tools->leaders() : std::vector<UniqueFd>();
    for (ChildProcess* child : children)
        if (child->tracked())
            if (UniqueFd fd(open_pidfd(child->pid())); fd.get() >= 0)
                leaders.push_back(std::move(fd));
    auto const until = std::chrono::steady_clock::now() + report_wait.value_or(std::chrono::milliseconds(0));
    std::vector<pollfd> fds;
    for (auto const& fd : leaders)
        fds.push_back({fd.get(), POLLIN, 0});
    for (;;) {
        std::erase_if(fds, [](pollfd const& p) { return p.revents != 0; });
        if (fds.empty())
            break;
        int timeout = -1;
        if (report_wait) {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            timeout = static_cast<int>(left.count());
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
            break;
    }
    for (ChildProcess* child : children) {
        if (!child->tracked())
            continue;
        if (!child->has_ended()) {
            child->release(); // its guard ends what it holds on its own
            continue;
        }
        // Whatever a guard that ended may have missed, and the group of a leader without a guard.
        ::kill(-child->pid(), SIGKILL);
        (void)child->wait();
    }
}

} // namespace quorvel::platform
