/*
 * Test helper that replaces the C library's `fsync` and `rename` with versions that record each
 * call, as absolute paths, in the current `FileWriteLog` before making the real system call. A log
 * either catches one thread's calls or every thread's. Each new log saves the log it replaces and
 * restores it on destruction, so logs must end in reverse order of creation. `check_atomic_write`
 * reads the recorded steps back to confirm a sync-then-rename write.
 */
#include "base/files_write_log.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <sys/syscall.h>
#include <unistd.h>

namespace quorvel::test {

namespace {

thread_local FileWriteLog* t_log = nullptr;
std::atomic<FileWriteLog*> g_every_thread_log = nullptr;

// The log this thread's calls go to: its own, else one made for every thread.
FileWriteLog* current_log() {
    // A thread's own log takes precedence over one made for every thread.
    return t_log != nullptr ? t_log : g_every_thread_log.load();
}

std::string fd_path(int fd) {
    std::array<char, 4096> buf{};
    std::string const link = "/proc/self/fd/" + std::to_string(fd);
    // `readlink` does not add a terminator, so its returned length builds the string. If the link
    // can't be read, the text names only the descriptor number.
    ssize_t const n = ::readlink(link.c_str(), buf.data(), buf.size() - 1);
    return n < 0 ? "<fd " + std::to_string(fd) + ">" : std::string(buf.data(), static_cast<std::size_t>(n));
}

std::string absolute(char const* path) {
    std::error_code ec;
    auto const full = std::filesystem::absolute(path, ec);
    // Paths are made absolute and normalised so that the recorded steps and the checked target
    // compare as equal strings.
    return ec ? std::string(path) : full.lexically_normal().string();
}

} // namespace

FileWriteLog::FileWriteLog(Threads threads)
    : m_threads(threads), m_outer(threads == Threads::every ? g_every_thread_log.load() : t_log) {
    if (threads == Threads::every)
        g_every_thread_log = this;
    else
        t_log = this;
}
FileWriteLog::~FileWriteLog() {
    if (m_threads == Threads::every)
        g_every_thread_log = m_outer;
    else
        t_log = m_outer;
}

std::string FileWriteLog::check_atomic_write(std::filesystem::path const& target) const {
    std::string const to = absolute(target.c_str());
    // Walks from the newest step back, so the last rename onto the target is the one judged.
    for (auto it = m_steps.rbegin(); it != m_steps.rend(); ++it) {
        if (!it->starts_with("rename ") || !it->ends_with(" " + to))
            continue;
        // Cuts "rename " (7 characters) and the space before the target. For "rename /d/.1.0.tmp
        // /d/r.json", the length is 28 and 28-8-9 gives 11 characters: "/d/.1.0.tmp".
        std::string const from = it->substr(7, it->size() - 8 - to.size());
        if (from == to)
            return "written under its own name and renamed onto itself: " + *it;
        if (std::filesystem::path(from).parent_path() != std::filesystem::path(to).parent_path())
            return "renamed from another folder: " + *it;
        // Only steps recorded before this rename are searched for a sync of the same temporary
        // file.
        for (auto before = std::next(it); before != m_steps.rend(); ++before) {
            if (*before == "fsync " + from)
                return {};
        }
        return "renamed into place without a sync first: " + *it;
    }
    return "never renamed into place (written in place?): " + to;
}

} // namespace quorvel::test

// The interposed calls: the test binary's definitions are found before the C library's.
extern "C" int fsync(int fd) {
    if (auto* log = quorvel::test::current_log())
        log->record("fsync " + quorvel::test::fd_path(fd));
    // Calls the kernel directly, since calling `fsync` by name would reach this same function
    // again.
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int rename(char const* from, char const* to) noexcept {
    if (auto* log = quorvel::test::current_log())
        log->record("rename " + quorvel::test::absolute(from) + " " + quorvel::test::absolute(to));
    return static_cast<int>(::syscall(SYS_rename, from, to));
}
