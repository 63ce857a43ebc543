#pragma once

// The child guard run on its own, as Quorvel starts it (a process group of its own, the lifeline on
// descriptor 3 and the start report on 4) but with a lifeline the caller holds: closing it plays Quorvel's
// end however it ended. And the stubborn programs the guard's tests and soak give it. Test code only; any
// thread.

#include "base/unique_fd.hpp"
#include "testing/process_state.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quorvel::testing {

struct GuardRun {
    pid_t guard = -1;
    UniqueFd lifeline; // the write end: closing it is Quorvel's end
};

// Starts `guard` with `grace_ms` and the program's command line; nothing when it could not start.
inline std::optional<GuardRun> start_guard(std::filesystem::path const& guard, long grace_ms,
                                           std::vector<std::string> program) {
    int lifeline[2], report[2];
    if (::pipe2(lifeline, O_CLOEXEC) != 0)
        return std::nullopt;
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ::close(lifeline[0]);
        ::close(lifeline[1]);
        return std::nullopt;
    }
    std::vector<std::string> args{guard.string(), std::to_string(grace_ms)};
    args.insert(args.end(), program.begin(), program.end());
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, lifeline[0], 3);
    posix_spawn_file_actions_adddup2(&actions, report[1], 4);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    int const rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(lifeline[0]);
    ::close(report[1]);
    UniqueFd report_end(report[0]);
    GuardRun run{rc == 0 ? pid : -1, UniqueFd(lifeline[1])};
    if (rc != 0)
        return std::nullopt;
    int error = 0;
    if (::read(report_end.get(), &error, sizeof error) == static_cast<ssize_t>(sizeof error)) {
        ::waitpid(pid, nullptr, 0);
        return std::nullopt;
    }
    return run;
}

// Whether the process `pid` (a child of this one) ended within `limit`; it is reaped then.
inline bool ended_within(pid_t pid, std::chrono::milliseconds limit) {
    auto const until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A shell command that ignores SIGTERM and starts `children` processes that ignore it too, each in a
// session of its own (so that each leaves the program's group and, once the program is gone, passes to the
// guard); each child writes its pid to `pids`, one a line.
inline std::string stubborn_with_setsid_children(std::filesystem::path const& pids, int children) {
    return "trap '' TERM; i=0; while [ $i -lt " + std::to_string(children) +
           " ]; do setsid sh -c 'trap \"\" TERM; echo $$ >> \"" + pids.string() +
           "\"; while :; do sleep 0.05; done' & i=$((i + 1)); done; while :; do sleep 0.05; done";
}

// Waits up to `limit` for `path` to list `count` pids; those it lists.
inline std::vector<pid_t> await_pids(std::filesystem::path const& path, std::size_t count,
                                     std::chrono::milliseconds limit) {
    auto const until = std::chrono::steady_clock::now() + limit;
    auto pids = read_pids(path);
    while (pids.size() < count && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pids = read_pids(path);
    }
    return pids;
}

// A script that forks a copy of itself into a new session every few ms and ends, so that its live part keeps
// moving to processes the guard adopts; all of it ignores SIGTERM. Each copy first adds its pid to `log`.
// Run as `/bin/sh <path>`.
inline void write_forking_chain(std::filesystem::path const& path, std::filesystem::path const& log) {
    std::ofstream(path) << "echo $$ >> '" << log.string()
                        << "'\ntrap '' TERM\nsleep 0.002\nsetsid /bin/sh \"$0\" &\n";
}

// Whether the chain writing `log` still runs: a copy wrote to it within the last half second, looked at for
// up to `limit`. A scan of /proc could miss a copy that lives a few ms.
inline bool chain_runs(std::filesystem::path const& log, std::chrono::milliseconds limit) {
    auto const until = std::chrono::steady_clock::now() + limit;
    auto lines = read_pids(log).size();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto const now = read_pids(log).size();
        if (now == lines)
            return false;
        lines = now;
        if (std::chrono::steady_clock::now() >= until)
            return true;
    }
}

// Ends a chain that runs on: its last copies are stopped before they are killed, so that they can't fork on.
inline void end_chain(std::filesystem::path const& log) {
    for (int round = 0; round < 300 && chain_runs(log, std::chrono::milliseconds(0)); ++round) {
        for (int i = 0; i < 100; ++i) {
            auto const pids = read_pids(log);
            auto const last = pids.size() > 3 ? pids.end() - 3 : pids.begin();
            for (auto it = last; it != pids.end(); ++it)
                ::kill(*it, SIGSTOP);
            for (auto it = last; it != pids.end(); ++it)
                ::kill(*it, SIGKILL);
        }
    }
}

} // namespace quorvel::testing
