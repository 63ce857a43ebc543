// quorvel-child-guard [--nofile=N] GRACE_MS PROGRAM [ARG...]
//
// Runs PROGRAM as its own child in the process group that Quorvel gave this guard, and makes sure that
// nothing of that group, nor anything PROGRAM's descendants moved out of it, outlives Quorvel. Quorvel keeps
// the write end of a pipe whose read end is this process's descriptor 3; when that pipe ends (Quorvel is
// gone, however it ended), the guard asks the whole group to end (SIGTERM), waits up to GRACE_MS for
// PROGRAM, then kills the rest of the group (SIGKILL) and what it adopted, round after round until nothing
// is left, and only then ends itself. While Quorvel lives the guard only waits: it ends
// with PROGRAM's exit code (128 + the signal's number for a program a signal ended), so that to Quorvel it
// looks like the program itself.
//
// The guard is the subreaper of PROGRAM's descendants: one that leaves the group (a daemon that forks twice
// and calls setsid) becomes the guard's child when its parent ends. The guard reaps those as they end, and
// whenever it ends the group it ends them too, the same way: SIGTERM, the grace, SIGKILL. A SIGTERM the
// guard gets is Quorvel stopping the group, whose members got it too; the guard then passes it to what it
// adopted and waits the same grace. When Quorvel's own wait is over it sends the guard alone SIGUSR1: the
// guard kills everything at once and ends, and Quorvel waits for that end instead of killing the guard with
// its group. A SIGUSR1 from anyone but the guard's parent is ignored.
//
// Descriptor 4 reports the start: it is closed on a successful exec, or carries the exec's errno (4 bytes).
// PROGRAM gets what the guard was given: descriptors 0-2, the environment, the working folder, an empty
// signal mask and default signal dispositions; with --nofile, N as its soft descriptor limit.
//
// quorvel-child-guard [--nofile=N] --become PROGRAM [ARG...]
//
// Becomes PROGRAM in place, for a program that lives on its own: every signal disposition back to the
// default and an empty mask, a session of its own, then the exec. Descriptor 3 reports the start as above.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace {

constexpr int LIFELINE_FD = 3;
constexpr int START_FD = 4;
constexpr int BECOME_START_FD = 3;
constexpr int SIGNALS_TO_PASS[] = {SIGINT, SIGHUP};
// How often the stop looks for descendants that were adopted while it waits.
constexpr long long ADOPTION_LOOK_MS = 100;
// How long one round of the final kill waits for what it killed to end before it looks again.
constexpr long long KILL_WAIT_MS = 1000;

long long now_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int code_of(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

bool lifeline_ended() {
    pollfd p{LIFELINE_FD, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Every disposition back to the default, the C library's own signals included: a spawning parent's library
// leaves those ignored, and an ignored signal stays ignored across exec.
void reset_all_signals() {
    struct KernelSigaction {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        unsigned long mask;
    } action{SIG_DFL, 0, nullptr, 0};
    for (int s = 1; s <= 64; ++s)
        if (s != SIGKILL && s != SIGSTOP)
            ::syscall(SYS_rt_sigaction, s, &action, nullptr, sizeof action.mask);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void report_and_exit(int fd, int error) {
    (void)!::write(fd, &error, sizeof error);
    ::_exit(127);
}

[[noreturn]] void become(char** argv) {
    ::fcntl(BECOME_START_FD, F_SETFD, FD_CLOEXEC);
    reset_all_signals();
    if (::setsid() < 0)
        report_and_exit(BECOME_START_FD, errno);
    ::execve(argv[0], argv, environ);
    report_and_exit(BECOME_START_FD, errno);
}

// Reads a small /proc file whole into `text` (at most `size` - 1 bytes, NUL-ended); false when it is gone.
bool read_proc_file(char const* path, char* text, std::size_t size) {
    int const fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t const n = ::read(fd, text, size - 1);
    ::close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    return true;
}

// The state, parent and process group of a process, from /proc; false when it is gone.
bool read_stat(long pid, char& state, long& parent, long& group) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    char text[512];
    if (!read_proc_file(path, text, sizeof text))
        return false;
    // "pid (name) state ppid pgrp ...": the name may hold anything, so the fields count from its last ')'.
    char const* close = std::strrchr(text, ')');
    return close != nullptr && std::sscanf(close + 1, " %c %ld %ld", &state, &parent, &group) == 3;
}

// The ids in a /proc "children" file of one of `pid`'s threads, added to `out`; false when it can't be read.
bool read_children_of_task(long pid, long task, std::vector<pid_t>& out) {
    char path[96];
    std::snprintf(path, sizeof path, "/proc/%ld/task/%ld/children", pid, task);
    int const fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::vector<char> text;
    char buffer[4096];
    for (;;) {
        ssize_t const n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.insert(text.end(), buffer, buffer + n);
    }
    ::close(fd);
    text.push_back('\0');
    char const* at = text.data();
    for (;;) {
        char* end = nullptr;
        long const child = std::strtol(at, &end, 10);
        if (end == at)
            break;
        out.push_back(static_cast<pid_t>(child));
        at = end;
    }
    return true;
}

// The children of `pid`, zombies included, from the children files of its threads. A child stays on its
// parent's list until the parent reaps it, so a child of the guard that ends while the list is read is still
// on it. False when the kernel has no such files.
bool children_of(long pid, std::vector<pid_t>& out) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/task", pid);
    DIR* tasks = ::opendir(path);
    if (tasks == nullptr)
        return false;
    bool any = false;
    while (dirent const* entry = ::readdir(tasks)) {
        char* end = nullptr;
        long const task = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0')
            any = read_children_of_task(pid, task, out) || any;
    }
    ::closedir(tasks);
    return any;
}

// Every process whose parent is `parent`, zombies included, by a walk of /proc: the way to find children
// where the kernel has no children files.
std::vector<pid_t> children_by_scan(long parent) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return found;
    while (dirent const* entry = ::readdir(proc)) {
        char* end = nullptr;
        long const pid = std::strtol(entry->d_name, &end, 10);
        char state = 0;
        long ppid = 0, group = 0;
        if (end != entry->d_name && *end == '\0' && read_stat(pid, state, ppid, group) && ppid == parent)
            found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return found;
}

// The guard's own children: the program while it is unreaped, and the descendants it adopted.
std::vector<pid_t> own_children() {
    std::vector<pid_t> found;
    if (!children_of(::getpid(), found))
        found = children_by_scan(::getpid());
    return found;
}

// Signals an adopted descendant and, when it leads a group of its own, that group. It is the guard's child,
// so its id can't be reused while the guard hasn't reaped it.
void signal_adopted(pid_t pid, int signal) {
    if (::getpgid(pid) == pid)
        ::kill(-pid, signal);
    ::kill(pid, signal);
}

// A process held through its process descriptor, so that a signal never reaches a process that took its id.
struct Held {
    pid_t pid;
    int pidfd;
};

// Opens `pid` when it is still a live child of `parent` once its descriptor is open; -1 otherwise.
int hold_child_of(pid_t pid, long parent) {
    int const pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return -1;
    char state = 0;
    long ppid = 0, group = 0;
    if (!read_stat(pid, state, ppid, group) || ppid != parent || state == 'Z') {
        ::close(pidfd);
        return -1;
    }
    return pidfd;
}

void send(Held const& held, int signal) {
    (void)::syscall(SYS_pidfd_send_signal, held.pidfd, signal, nullptr, 0);
}

// Stops (SIGSTOP) every live descendant of the guard, parents before their children, and holds each: a
// stopped process forks no more, so nothing new is born between this walk and the kill that follows. A
// child still forking when its stop arrives leaves a new child that the next round finds.
std::vector<Held> stop_descendants() {
    std::vector<Held> held;
    std::vector<pid_t> parents{::getpid()};
    std::vector<pid_t> children;
    while (!parents.empty()) {
        pid_t const parent = parents.back();
        parents.pop_back();
        children.clear();
        if (!children_of(parent, children) && parent == ::getpid())
            children = children_by_scan(parent);
        for (pid_t child : children) {
            int const pidfd = hold_child_of(child, parent);
            if (pidfd < 0)
                continue;
            Held const h{child, pidfd};
            send(h, SIGSTOP);
            held.push_back(h);
            parents.push_back(child);
        }
    }
    return held;
}

// SIGKILL to every live member of this guard's group but the guard itself, each held through a process
// descriptor opened before its group is checked again, so an id that was reused meanwhile is never
// signalled. What it killed, still held.
std::vector<Held> kill_group_but_self() {
    pid_t const self = ::getpid();
    std::vector<Held> killed;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return killed;
    while (dirent const* entry = ::readdir(proc)) {
        char* end = nullptr;
        long const pid = std::strtol(entry->d_name, &end, 10);
        char state = 0;
        long parent = 0, group = 0;
        if (end == entry->d_name || *end != '\0' || pid == self || !read_stat(pid, state, parent, group) ||
            group != self || state == 'Z')
            continue;
        int const pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0)
            continue;
        if (read_stat(pid, state, parent, group) && group == self && state != 'Z') {
            Held const h{static_cast<pid_t>(pid), pidfd};
            send(h, SIGKILL);
            killed.push_back(h);
        } else {
            ::close(pidfd);
        }
    }
    ::closedir(proc);
    return killed;
}

// Waits until every held process has ended (its descriptor turns readable once it has, and by then its
// children have passed to the guard), at most `limit_ms`, and lets the descriptors go.
void await_ends(std::vector<Held>& held, long long limit_ms) {
    long long const until = now_ms() + limit_ms;
    std::vector<pollfd> fds;
    for (Held const& h : held)
        fds.push_back({h.pidfd, POLLIN, 0});
    for (;;) {
        std::erase_if(fds, [](pollfd const& p) { return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0; });
        long long const left = until - now_ms();
        if (fds.empty() || left <= 0)
            break;
        if (::poll(fds.data(), fds.size(), static_cast<int>(left)) < 0 && errno != EINTR)
            break;
    }
    for (Held const& h : held)
        ::close(h.pidfd);
    held.clear();
}

class Guard {
  public:
    Guard(pid_t program, int signal_fd) : m_program(program), m_signal_fd(signal_fd) {}

    bool program_ended() const { return m_program_ended; }
    int program_code() const { return m_code; }

    // Reaps every child that has ended, the program and adopted descendants alike.
    void reap() {
        int status = 0;
        for (;;) {
            pid_t const r = ::waitpid(-1, &status, WNOHANG);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0 && errno == ECHILD && !m_program_ended) {
                // Nothing is left to wait for, so the program can't be running.
                m_program_ended = true;
                m_code = 1;
            }
            if (r <= 0)
                break;
            if (r == m_program) {
                m_program_ended = true;
                m_code = code_of(status);
            }
            std::erase(m_asked, r);
        }
    }

    // What the signal descriptor holds: whether a SIGTERM was among it, and whether Quorvel asked the guard
    // to end everything now (SIGUSR1 from the guard's parent, which Quorvel sends only after its stop wait).
    struct Signals {
        bool term = false;
        bool now = false;
    };
    Signals read_signals() {
        Signals got;
        signalfd_siginfo info;
        while (::read(m_signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            got.term = got.term || info.ssi_signo == SIGTERM;
            got.now =
                got.now || (info.ssi_signo == SIGUSR1 && static_cast<pid_t>(info.ssi_pid) == ::getppid());
        }
        return got;
    }

    // Ends the group and every adopted descendant: SIGTERM (to the group only when it hasn't had it), a wait
    // of up to `grace_ms` for the program and the adopted to end (cut short when Quorvel says its own wait is
    // over), then SIGKILL to what is left.
    [[noreturn]] void end_all(long long grace_ms, bool group_asked) {
        if (!group_asked)
            ::kill(-::getpgrp(), SIGTERM);
        long long const deadline = now_ms() + grace_ms;
        bool now = false;
        while (!now) {
            reap();
            bool any_left = false;
            for (pid_t pid : own_children()) {
                // An orphan of the group itself is ended with the group, once the program has gone, as
                // before it was adopted; only those that left it are waited for.
                if (pid == m_program || ::getpgid(pid) == ::getpgrp())
                    continue;
                any_left = true;
                if (std::find(m_asked.begin(), m_asked.end(), pid) == m_asked.end()) {
                    signal_adopted(pid, SIGTERM);
                    m_asked.push_back(pid);
                }
            }
            long long const left = deadline - now_ms();
            if ((m_program_ended && !any_left) || left <= 0)
                break;
            pollfd p{m_signal_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::min(left, ADOPTION_LOOK_MS))) > 0)
                now = read_signals().now;
        }
        kill_everything();
        reap();
        ::_exit(m_program_ended ? m_code : 137);
    }

  private:
    // The guard ends last: were it to die with the group, what the group's members had moved out of it
    // would be handed to init just as it goes, and outlive everything. Round after round every descendant
    // is stopped and killed and the guard's own reaped, until a look at the guard's children (zombies
    // included, so a child that ends during the look still shows) finds none and a look at the group after it
    // finds no member either. With no child left the guard has no descendant at all, since every descendant
    // descends from a child; a member killed in a round is seen to end before the next look, so the
    // children it leaves have passed to the guard by then.
    void kill_everything() {
        for (;;) {
            reap();
            std::vector<pid_t> const children = own_children();
            std::vector<Held> stopped = stop_descendants();
            if (children.empty() && stopped.empty()) {
                std::vector<Held> members = kill_group_but_self();
                if (members.empty())
                    return;
                await_ends(members, KILL_WAIT_MS);
                continue;
            }
            // The guard's own children are killed by their ids too, which stay theirs until the guard reaps
            // them: that holds where no process descriptor could be had.
            for (Held const& h : stopped)
                send(h, SIGKILL);
            for (pid_t pid : children)
                signal_adopted(pid, SIGKILL);
            if (stopped.empty()) {
                // Only children that are ending: the next look comes once one of them has.
                pollfd p{m_signal_fd, POLLIN, 0};
                if (::poll(&p, 1, static_cast<int>(KILL_WAIT_MS)) > 0)
                    (void)read_signals();
            }
            await_ends(stopped, KILL_WAIT_MS);
        }
    }

    pid_t const m_program;
    int const m_signal_fd;
    bool m_program_ended = false;
    int m_code = 0;
    std::vector<pid_t> m_asked; // adopted descendants already sent SIGTERM
};

// "--nofile=N" first: the program starts with N as its soft limit on open descriptors, the one Quorvel was
// started with before it raised its own.
void take_descriptor_limit(int& argc, char**& argv) {
    constexpr char OPTION[] = "--nofile=";
    if (argc < 2 || std::strncmp(argv[1], OPTION, sizeof OPTION - 1) != 0)
        return;
    char* end = nullptr;
    unsigned long long const soft = std::strtoull(argv[1] + sizeof OPTION - 1, &end, 10);
    rlimit limit{};
    if (end != argv[1] + sizeof OPTION - 1 && *end == '\0' && ::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
        soft <= limit.rlim_max) {
        limit.rlim_cur = static_cast<rlim_t>(soft);
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
    argv[1] = argv[0];
    ++argv;
    --argc;
}

} // namespace

int main(int argc, char** argv) {
    take_descriptor_limit(argc, argv);
    if (argc >= 3 && std::strcmp(argv[1], "--become") == 0)
        become(argv + 2);
    if (argc < 3)
        return 125;
    long long const grace_ms = std::strtoll(argv[1], nullptr, 10);
    ::fcntl(LIFELINE_FD, F_SETFD, FD_CLOEXEC);
    ::fcntl(START_FD, F_SETFD, FD_CLOEXEC);
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);

    // The group signals Quorvel sends are meant for the program, which is in the same group; the guard
    // only watches, and takes SIGTERM as the start of the group's end.
    for (int s : SIGNALS_TO_PASS)
        ::signal(s, SIG_IGN);
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGCHLD);
    sigaddset(&watched, SIGTERM);
    sigaddset(&watched, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &watched, nullptr);
    int const signal_fd = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);

    pid_t const child = ::fork();
    if (child < 0)
        report_and_exit(START_FD, errno);
    if (child == 0) {
        reset_all_signals();
        ::execve(argv[2], argv + 2, environ);
        report_and_exit(START_FD, errno);
    }
    ::close(START_FD);

    // Quorvel's stop sends the group SIGTERM, waits the same grace, then tells the guard to end the rest at
    // once (SIGUSR1) and waits for the guard to report by ending: the guard is never killed with work left.
    Guard guard(child, signal_fd);
    for (;;) {
        pollfd fds[2] = {{LIFELINE_FD, POLLIN, 0}, {signal_fd, POLLIN, 0}};
        int const n = ::poll(fds, signal_fd >= 0 ? 2 : 1, signal_fd >= 0 ? -1 : 100);
        if ((n < 0 && errno != EINTR) || fds[0].revents != 0)
            guard.end_all(grace_ms, false);
        if (signal_fd >= 0 && fds[1].revents != 0) {
            auto const got = guard.read_signals();
            if (got.now)
                guard.end_all(0, true);
            if (got.term)
                guard.end_all(grace_ms, true);
        }
        guard.reap();
        if (guard.program_ended()) {
            // A program that ended because Quorvel went (its input closed with it) leaves the rest of its
            // group to the guard.
            if (lifeline_ended())
                guard.end_all(0, false);
            return guard.program_code();
        }
    }
}
