#pragma once

// Runs a program from a mount of its own, as the program inside an AppImage runs from the AppImage's mount:
// a child process with a user and mount namespace of its own mounts a fresh tmpfs, copies the program into
// it and runs the copy. Only the child and what it starts see the mount. Test code only; any thread; blocks
// until the program ends.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

struct OwnMountRun {
    int status = -1;    // the program's exit code, 128 + the signal that ended it, or -1 when it didn't run
    std::string output; // what it wrote to its standard output and error, or why it didn't run
};

// Mounts a tmpfs at `mount_point` (an existing empty folder), copies `program` to `mount_point` / `inside`
// and runs that copy with `args` (after the program's name) and this process's environment plus `variables`
// ("NAME=value"). Nothing when this system gives no unprivileged process a mount namespace of its own.
std::optional<OwnMountRun> run_from_own_mount(std::filesystem::path const& program,
                                              std::filesystem::path const& mount_point,
                                              std::filesystem::path const& inside,
                                              std::vector<std::string> const& args,
                                              std::vector<std::string> const& variables);

} // namespace quorvel::testing
