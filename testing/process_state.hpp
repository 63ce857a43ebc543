#pragma once

// What /proc says of a process, for the tests of child processes. Test code only; any thread.

#include "platform/descriptors.hpp"

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel::testing {

// Running, as opposed to gone or ended and waiting for a parent to reap it.
inline bool is_running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    auto const close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The process ids written in the file at `path`, separated by white space, up to the first that isn't one.
inline std::vector<pid_t> read_pids(std::filesystem::path const& path) {
    std::ifstream in(path);
    std::vector<pid_t> pids;
    for (pid_t pid; in >> pid;)
        pids.push_back(pid);
    return pids;
}

// The soft descriptor limit this process "started with", as the program's start-up records it when it raises
// its own: lowered first when nothing was recorded yet, so that raising it makes a difference. Nothing when
// the hard limit leaves no room.
inline std::optional<std::uint64_t> recorded_start_limit() {
    if (auto const start = platform::descriptor_limit_at_start())
        return start;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max <= 256)
        return std::nullopt;
    limit.rlim_cur = 256;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return std::nullopt;
    platform::raise_descriptor_limit();
    return platform::descriptor_limit_at_start();
}

// The soft limit in a "Max open files" line of /proc/PID/limits, as text.
inline std::string soft_descriptor_limit(std::string const& limits_line) {
    std::istringstream fields(limits_line);
    std::string max, open, files, soft;
    fields >> max >> open >> files >> soft;
    return soft;
}

} // namespace quorvel::testing
