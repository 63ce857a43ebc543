#pragma once

// What /proc says of a process, for the tests of child processes. Test code only; any thread.

#include <sys/types.h>

#include <fstream>
#include <string>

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

} // namespace quorvel::testing
