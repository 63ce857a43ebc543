/*
 * Runs a program from a private tmpfs. Arguments, environment and id maps are built before the
 * fork. The child joins new user and mount namespaces, mounts a tmpfs, copies the program there
 * and execs the copy. The parent reads the child's combined output until end of file, then reaps
 * it. It returns no result when namespace setup fails, and otherwise the exit code and output.
 */
#include "testing/own_mount.hpp"

#include "base/files.hpp"
#include "base/unique_fd.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace quorvel::testing {

namespace {

// The exit code of a child that found no namespace to make.
constexpr int NO_NAMESPACE = 3;
// The exit code of a child that couldn't set the copy up or run it; what failed is on its output.
constexpr int SETUP_FAILED = 4;

// The child's standard error is the pipe, so this message ends up in the parent's `output`.
[[noreturn]] void give_up(int code, std::string const& why) {
    (void)write_all(STDERR_FILENO, why + "\n");
    ::_exit(code);
}

bool put(char const* file, std::string const& text) {
    UniqueFd fd(::open(file, O_WRONLY | O_CLOEXEC));
    return fd.get() >= 0 && write_all(fd.get(), text);
}

} // namespace

std::optional<OwnMountRun> run_from_own_mount(std::filesystem::path const& program,
                                              std::filesystem::path const& mount_point,
                                              std::filesystem::path const& inside,
                                              std::vector<std::string> const& args,
                                              std::vector<std::string> const& variables) {
    // Everything the child needs is made before the fork: after it, only calls that are safe in the child
    // of a process with threads, up to the exec.
    std::filesystem::path const copy = mount_point / inside;
    std::vector<std::string> argv_text{copy.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
        env_text.emplace_back(*e);
    env_text.insert(env_text.end(), variables.begin(), variables.end());
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // Maps id 0 inside the namespace to this process's own id, one id wide, e.g. "0 1000 1".
    std::string const uid_map = "0 " + std::to_string(::getuid()) + " 1";
    std::string const gid_map = "0 " + std::to_string(::getgid()) + " 1";

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return OwnMountRun{-1, "pipe: " + errno_text(errno)};
    pid_t const pid = ::fork();
    if (pid < 0) {
        ::close(out[0]);
        ::close(out[1]);
        return OwnMountRun{-1, "fork: " + errno_text(errno)};
    }
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(out[1], STDERR_FILENO);
        // After dup2, standard output and error stay open across exec, while the close-on-exec
        // pipe end itself is closed.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            ::_exit(NO_NAMESPACE);
        // The kernel requires setgroups to be denied before an unprivileged process writes a
        // gid_map; making "/" private keeps the tmpfs mount from spreading to the parent's
        // namespace.
        if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", uid_map) ||
            !put("/proc/self/gid_map", gid_map) ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(NO_NAMESPACE);
        // Any failure up to here means the system won't give this process its own namespace and
        // mount, so it gets the code that becomes "nothing".
        if (::mount("none", mount_point.c_str(), "tmpfs", 0, "size=1g,mode=0755") != 0)
            ::_exit(NO_NAMESPACE);
        std::error_code ec;
        std::filesystem::create_directories(copy.parent_path(), ec);
        if (!ec)
            std::filesystem::copy_file(program, copy, ec);
        if (!ec)
            std::filesystem::permissions(copy, std::filesystem::perms::owner_all, ec);
        // Failures from here on are real errors, with the reason written to the output.
        if (ec)
            give_up(SETUP_FAILED, "copying the program: " + ec.message());
        ::execve(copy.c_str(), argv.data(), envp.data());
        give_up(SETUP_FAILED, "exec: " + errno_text(errno));
    }
    ::close(out[1]);
    std::string output;
    char buffer[4096];
    // Reading until end of file, before waitpid, keeps a child that writes a lot from blocking on
    // a full pipe; end of file comes when the child and everything holding its output have closed
    // it.
    for (;;) {
        ssize_t const n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == NO_NAMESPACE)
        return std::nullopt;
    // A child killed by SIGKILL (signal 9) is reported as 137.
    int const code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return OwnMountRun{code, std::move(output)};
}

} // namespace quorvel::testing
