#pragma once

// Runs a program in a child process whose peak memory is read from the outside, so that a test can hold a
// reader to a memory budget above an idle run of the same program. Any thread; blocks until the child ends.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::testing {

struct ProbeRun {
    std::string output;          // what the child wrote to its standard output
    std::uint64_t peak_bytes = 0; // its peak resident memory
    int status = -1;             // its exit code, 128 + the signal that ended it, or -1 when it didn't run
};

// Runs `argv` (the program first) with this process's environment and `variables` ("NAME=value"), its
// standard output going to `output_file`. Under AddressSanitizer freed memory waits in a quarantine of
// 256 MiB, which would count as peak memory of a streamed transfer: the child runs with a small one (the
// option means nothing to other builds). The peak counts the peak this process had when the child started,
// which the kernel carries over the child's exec: compare it with an idle child started at the same point.
ProbeRun run_probe(std::vector<std::string> argv, std::vector<std::string> const& variables,
                   std::filesystem::path const& output_file);

} // namespace quorvel::testing
