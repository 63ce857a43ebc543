// quorvel-child-guard GRACE_MS PROGRAM [ARG...]
//
// Runs PROGRAM as its own child in the process group that Quorvel gave this guard, and makes sure that
// nothing of that group outlives Quorvel. Quorvel keeps the write end of a pipe whose read end is this
// process's descriptor 3; when that pipe ends (Quorvel is gone, however it ended), the guard asks the whole
// group to end (SIGTERM), waits up to GRACE_MS for PROGRAM, then kills the group (SIGKILL), itself included.
// While Quorvel lives the guard only waits: it ends with PROGRAM's exit code (128 + the signal's number for
// a program a signal ended), so that to Quorvel it looks like the program itself.
//
// Descriptor 4 reports the start: it is closed on a successful exec, or carries the exec's errno (4 bytes).
// PROGRAM gets what the guard was given: descriptors 0-2, the environment, the working folder, an empty
// signal mask and default signal dispositions.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

constexpr int LIFELINE_FD = 3;
constexpr int START_FD = 4;
constexpr int SIGNALS_TO_PASS[] = {SIGTERM, SIGINT, SIGHUP};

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

// Reaps the program if it has ended; true then, with its code.
bool reap(pid_t child, int& code) {
    int status = 0;
    pid_t const r = ::waitpid(child, &status, WNOHANG);
    if (r == child) {
        code = code_of(status);
        return true;
    }
    return r < 0 && errno == ECHILD;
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
}

[[noreturn]] void end_group(pid_t child, int signal_fd, long long grace_ms) {
    ::kill(-::getpgrp(), SIGTERM);
    long long const deadline = now_ms() + grace_ms;
    int code = 0;
    while (!reap(child, code)) {
        long long const left = deadline - now_ms();
        if (left <= 0)
            break;
        pollfd p{signal_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) > 0) {
            signalfd_siginfo info;
            (void)!::read(signal_fd, &info, sizeof info);
        }
    }
    ::kill(-::getpgrp(), SIGKILL);
    ::_exit(137);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return 125;
    long long const grace_ms = std::strtoll(argv[1], nullptr, 10);
    ::fcntl(LIFELINE_FD, F_SETFD, FD_CLOEXEC);
    ::fcntl(START_FD, F_SETFD, FD_CLOEXEC);

    // The group signals Quorvel sends are meant for the program, which is in the same group; the guard
    // only watches.
    for (int s : SIGNALS_TO_PASS)
        ::signal(s, SIG_IGN);
    sigset_t child_signals;
    sigemptyset(&child_signals);
    sigaddset(&child_signals, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &child_signals, nullptr);
    int const signal_fd = ::signalfd(-1, &child_signals, SFD_CLOEXEC);

    pid_t const child = ::fork();
    if (child < 0) {
        int const e = errno;
        (void)!::write(START_FD, &e, sizeof e);
        return 126;
    }
    if (child == 0) {
        reset_all_signals();
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argv[2], argv + 2, environ);
        int const e = errno;
        (void)!::write(START_FD, &e, sizeof e);
        ::_exit(127);
    }
    ::close(START_FD);

    int code = 0;
    for (;;) {
        pollfd fds[2] = {{LIFELINE_FD, POLLIN, 0}, {signal_fd, POLLIN, 0}};
        int const n = ::poll(fds, signal_fd >= 0 ? 2 : 1, signal_fd >= 0 ? -1 : 100);
        if (n < 0 && errno != EINTR)
            end_group(child, signal_fd, grace_ms);
        if (fds[0].revents != 0)
            end_group(child, signal_fd, grace_ms);
        if (signal_fd >= 0 && fds[1].revents != 0) {
            signalfd_siginfo info;
            (void)!::read(signal_fd, &info, sizeof info);
        }
        if (reap(child, code)) {
            // A program that ended because Quorvel went (its input closed with it) leaves the rest of its
            // group to the guard.
            if (lifeline_ended())
                end_group(child, signal_fd, 0);
            return code;
        }
    }
}
