/*
 * Starts a program with posix_spawn, its standard output sent to a file, then waits for it with
 * wait4. The resource usage that wait4 reports gives the child's peak resident memory. The
 * environment is this process's own, with ASAN_OPTIONS rebuilt to start with a small quarantine.
 */
#include "testing/probe.hpp"

#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quorvel::testing {

ProbeRun run_probe(std::vector<std::string> argv, std::vector<std::string> const& variables,
                   std::filesystem::path const& output_file) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> environment;
    // Any existing ASAN_OPTIONS are appended after the small quarantine; 13 is the length of
    // "ASAN_OPTIONS=". For example, "ASAN_OPTIONS=detect_leaks=0" becomes
    // "ASAN_OPTIONS=quarantine_size_mb=1:detect_leaks=0".
    std::string asan = "ASAN_OPTIONS=quarantine_size_mb=1";
    for (char** e = environ; *e; ++e) {
        std::string_view const variable(*e);
        if (variable.starts_with("ASAN_OPTIONS="))
            asan += ":" + std::string(variable.substr(13));
        else
            environment.emplace_back(variable);
    }
    environment.push_back(asan);
    environment.insert(environment.end(), variables.begin(), variables.end());
    std::vector<char*> envp;
    for (auto& v : environment)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);

    pid_t pid = 0;
    ProbeRun run;
    int const spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // If the spawn or the wait fails, the result keeps status -1, no output and a zero peak.
    if (spawned != 0)
        return run;
    struct rusage usage {};
    int status = 0;
    if (::wait4(pid, &status, 0, &usage) != pid)
        return run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // On Linux ru_maxrss is in kilobytes, so 2048 becomes 2097152 bytes.
    run.peak_bytes = std::uint64_t(usage.ru_maxrss) * 1024;
    // The output is read only after the child has ended, so the file is complete.
    std::ifstream in(output_file);
    run.output.assign(std::istreambuf_iterator<char>(in), {});
    return run;
}

} // namespace quorvel::testing
