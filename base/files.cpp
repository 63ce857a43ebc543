/*
 * POSIX file helpers built on raw descriptors and errno. Whole-file reads retry interrupted reads
 * and turn failures into the system's error text. `read_regular_file` caps the read both by the
 * size `fstat` reports and by counting bytes while reading. `write_file_atomic` writes into a
 * uniquely named hidden file beside the target, syncs it and renames it over the target.
 * `is_atomic_write_leftover` and `remove_atomic_write_leftovers` recognise and delete those hidden
 * names after a crash.
 */
#include "base/files.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel {

std::string errno_text(int err) {
    char buf[256];
    // The GNU strerror_r returns the text, which may or may not be in buf.
    return std::string(strerror_r(err, buf, sizeof buf));
}

// Permission errors count as absent too, so a file this user may not open is treated like one that
// is not there.
bool means_absent(int err) {
    return err == ENOENT || err == ENOTDIR || err == EISDIR || err == ELOOP || err == ENAMETOOLONG ||
           err == EACCES || err == EPERM;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // `write` may take only part of the buffer, so the loop drops what was written and tries
        // again with the rest.
        ssize_t const n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) { // nothing written and no error: don't spin
            // Sets errno so the caller still has a reason to report.
            errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

Result<std::string> read_file(std::filesystem::path const& path, int* error) {
    // Stores the errno value for the caller before turning it into text.
    auto const failed = [error](int err) {
        if (error)
            *error = err;
        return fail(errno_text(err));
    };
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return failed(errno);
    std::string out;
    char buf[64 * 1024];
    for (;;) {
        ssize_t const n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // errno is saved before `close`, which could overwrite it.
            int const err = errno;
            ::close(fd);
            return failed(err);
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::optional<std::string> read_regular_file(std::filesystem::path const& path, std::uint64_t max_bytes) {
    // `O_NOCTTY` keeps a terminal opened by this name from becoming the process's controlling
    // terminal.
    int const fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    // `out` is set only when the read reaches end of file, so every early `break` returns nothing.
    std::optional<std::string> out;
    struct stat st {};
    // `fstat` on the open descriptor checks the very file that is read, not whatever the name
    // points to later.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= max_bytes) {
        std::string text;
        text.reserve(static_cast<std::size_t>(st.st_size));
        char buf[64 * 1024];
        for (;;) {
            // Never more than one byte past the cap, however much the file grew since fstat.
            std::size_t want = sizeof buf;
            // Asks for at most one byte past the cap. With `max_bytes` 8 and nothing read yet,
            // `want` is 9. If the file has grown to 12 bytes, the read returns 9, the text exceeds
            // the cap and the loop stops.
            if (max_bytes - text.size() < want)
                want = static_cast<std::size_t>(max_bytes - text.size()) + 1;
            ssize_t const n = ::read(fd, buf, want);
            if (n < 0 && errno == EINTR)
                continue;
            // Any read error other than EINTR gives nothing.
            if (n < 0)
                break;
            if (n == 0) {
                out = std::move(text);
                break;
            }
            text.append(buf, static_cast<std::size_t>(n));
            if (text.size() > max_bytes)
                break;
        }
    }
    ::close(fd);
    return out;
}

std::filesystem::path unique_temp_path_beside(std::filesystem::path const& target, std::string_view suffix) {
    // The counter is atomic so concurrent threads get distinct numbers, and the process id keeps
    // the names of different processes apart.
    static std::atomic<std::uint64_t> s_counter{0};
    // With process id 4242, counter value 0 and suffix ".tmp", this gives ".4242.0.tmp".
    std::string name =
        "." + std::to_string(::getpid()) + "." + std::to_string(s_counter.fetch_add(1)) + std::string(suffix);
    return target.parent_path() / name;
}

namespace {

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

bool is_atomic_write_leftover(std::string_view name) {
    if (!name.starts_with('.') || !name.ends_with(".tmp"))
        return false;
    // Strips the leading "." and the trailing ".tmp", so ".4242.0.tmp" leaves "4242.0".
    std::string_view middle = name.substr(1, name.size() - 5);
    auto const dot = middle.find('.');
    // Splits at the first dot, and both sides must be non-empty runs of digits. "1.2.3" fails
    // because "2.3" holds a dot, and "4242." fails because its second part is empty.
    return dot != std::string_view::npos && all_digits(middle.substr(0, dot)) &&
           all_digits(middle.substr(dot + 1));
}

void remove_atomic_write_leftovers(std::filesystem::path const& folder) {
    // Names starting with this prefix belong to this process and are skipped. The trailing dot
    // keeps process 42 from matching process 421's files.
    std::string const own = "." + std::to_string(::getpid()) + ".";
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec)
        return;
    // The non-throwing `increment` is used, and the first iteration error ends the scan.
    for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            break;
        std::string const name = it->path().filename().string();
        std::error_code kind_ec;
        // Folders and other non-regular entries are kept even when their names match, and so is an
        // entry whose type can't be read.
        if (is_atomic_write_leftover(name) && !name.starts_with(own) && it->is_regular_file(kind_ec) &&
            !kind_ec)
            ::unlink(it->path().c_str());
    }
}

Result<void> write_file_atomic(std::filesystem::path const& target, std::string_view bytes) {
    auto const temp = unique_temp_path_beside(target, ".tmp");
    // `O_EXCL` makes the open fail rather than reuse a file that already exists under the
    // temporary name.
    int const fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail(errno_text(errno));
    auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(errno_text(err));
    };
    if (!write_all(fd, bytes))
        return abandon(errno);
    // The sync comes before the rename, so the name never points at data that has not reached the
    // disk.
    if (::fsync(fd) != 0)
        return abandon(errno);
    // A failed `close` also abandons the write; the descriptor is not closed a second time.
    if (::close(fd) != 0) {
        int const err = errno;
        ::unlink(temp.c_str());
        return fail(errno_text(err));
    }
    // The temporary file sits in the target's folder, so the rename replaces the target in one
    // step.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int const err = errno;
        ::unlink(temp.c_str());
        return fail(errno_text(err));
    }
    return {};
}

} // namespace quorvel
