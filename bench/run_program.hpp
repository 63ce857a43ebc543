#pragma once

// Runs a peer program (curl, unzip, dd) or this benchmark again as a child, its standard output thrown away:
// how long it took, its peak memory (the kernel's maxrss of the child) and its exit status.

#include <chrono>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace quorvel::bench {

struct ProgramRun {
    double seconds = -1;
    double peak_mib = 0;
    int status = -1; // -1 when it couldn't start or ended on a signal

    bool ok() const { return status == 0; }
};

enum class Errors { shown, dropped };

inline ProgramRun run_program(std::vector<std::string> args, Errors errors = Errors::shown) {
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (errors == Errors::dropped)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    ProgramRun out;
    pid_t pid = 0;
    auto const start = std::chrono::steady_clock::now();
    int const spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return out;
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

} // namespace quorvel::bench
