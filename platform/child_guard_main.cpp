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
// adopted and ends everything a little before Quorvel's own SIGKILL would end the guard.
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

// The guard's children other than the program: the descendants it adopted. They stay its children until it
// reaps them, so their ids can't be reused while it signals them.
std::vector<pid_t> adopted(pid_t program) {
    std::vector<pid_t> found;
    pid_t const self = ::getpid();
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return found;
    while (dirent const* entry = ::readdir(proc)) {
        char* end = nullptr;
        long const pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid == program)
            continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        int const fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char text[512];
        ssize_t const n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (n <= 0)
            continue;
        text[n] = '\0';
        // "pid (name) state ppid ...": the name may hold anything, so the fields count from its last ')'.
        char const* close = std::strrchr(text, ')');
        char state = 0;
        long parent = 0;
        if (close != nullptr && std::sscanf(close + 1, " %c %ld", &state, &parent) == 2 && parent == self)
            found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return found;
}

// Signals an adopted descendant and, when it leads a group of its own, that group.
void signal_adopted(pid_t pid, int signal) {
    if (::getpgid(pid) == pid)
        ::kill(-pid, signal);
    ::kill(pid, signal);
}

// The process group and state of a process, from /proc; false when it is gone.
bool read_group(long pid, long& group, char& state) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    int const fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[512];
    ssize_t const n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    char const* close = std::strrchr(text, ')');
    long parent = 0;
    return close != nullptr && std::sscanf(close + 1, " %c %ld %ld", &state, &parent, &group) == 3;
}

// SIGKILL to every live member of this guard's group but the guard itself; the number it found. Each is
// signalled through a process descriptor opened before its group is checked again, so an id that was reused
// meanwhile is never signalled.
int kill_group_but_self() {
    pid_t const self = ::getpid();
    int found = 0;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return 0;
    while (dirent const* entry = ::readdir(proc)) {
        char* end = nullptr;
        long const pid = std::strtol(entry->d_name, &end, 10);
        long group = 0;
        char state = 0;
        if (end == entry->d_name || *end != '\0' || pid == self || !read_group(pid, group, state) ||
            group != self || state == 'Z')
            continue;
        int const pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0)
            continue;
        if (read_group(pid, group, state) && group == self && state != 'Z') {
            ++found;
            (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        }
        ::close(pidfd);
    }
    ::closedir(proc);
    return found;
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

    // Takes what the signal descriptor holds; true when a SIGTERM was among it.
    bool read_signals() {
        bool term = false;
        signalfd_siginfo info;
        while (::read(m_signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            term = term || info.ssi_signo == SIGTERM;
        return term;
    }

    // Ends the group and every adopted descendant: SIGTERM (to the group only when it hasn't had it), a wait
    // of up to `grace_ms` for the program and the adopted to end, then SIGKILL to what is left.
    [[noreturn]] void end_all(long long grace_ms, bool group_asked) {
        if (!group_asked)
            ::kill(-::getpgrp(), SIGTERM);
        long long const deadline = now_ms() + grace_ms;
        for (;;) {
            reap();
            bool any_left = false;
            for (pid_t pid : adopted(m_program)) {
                // An orphan of the group itself is ended with the group, once the program has gone, as
                // before it was adopted; only those that left it are waited for.
                if (::getpgid(pid) == ::getpgrp())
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
                (void)read_signals();
        }
        // The guard ends last: were it to die in one SIGKILL with the group, what the group's members
        // still had moved out of it would be handed to it just as it goes, and outlive everything. Round
        // after round, the other members and what was adopted are killed and the guard's own reaped, until
        // nothing is left; each kill may hand the guard the victim's children for the next round.
        for (int round = 0; round < 1000; ++round) {
            reap();
            auto const left = adopted(m_program);
            int const members = kill_group_but_self();
            if (left.empty() && members == 0)
                break;
            for (pid_t pid : left)
                signal_adopted(pid, SIGKILL);
            for (pid_t pid : left) {
                int status = 0;
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
            }
            if (left.empty()) {
                // Members that aren't the guard's children end in their own time: a short pause.
                timespec const pause{0, 5 * 1000 * 1000};
                ::nanosleep(&pause, nullptr);
            }
        }
        reap();
        ::_exit(m_program_ended ? m_code : 137);
    }

  private:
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

    // Quorvel's SIGKILL follows its SIGTERM after the grace; the guard ends its part before that, since the
    // SIGKILL ends the guard too, and with it the only process that knows what was adopted.
    long long const stop_grace_ms = grace_ms * 9 / 10;
    Guard guard(child, signal_fd);
    for (;;) {
        pollfd fds[2] = {{LIFELINE_FD, POLLIN, 0}, {signal_fd, POLLIN, 0}};
        int const n = ::poll(fds, signal_fd >= 0 ? 2 : 1, signal_fd >= 0 ? -1 : 100);
        if ((n < 0 && errno != EINTR) || fds[0].revents != 0)
            guard.end_all(grace_ms, false);
        if (signal_fd >= 0 && fds[1].revents != 0 && guard.read_signals())
            guard.end_all(stop_grace_ms, true);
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
