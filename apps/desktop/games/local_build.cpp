/*
 * Builds a game version in a fresh folder from a remote package's list of entries, reusing
 * matching local files where it can. build_package_locally reads the entry list, then downloads
 * and parses the manifest before anything else. It plans each remaining entry as a move from the
 * played folder, a hard link or copy from an installed version, or a download checked against the
 * entry's size and CRC-32. The plan runs only if reused bytes cover at least half of the package;
 * a guard removes the folder on every earlier return. local_build_hook wraps this in a callable
 * that reports progress to the download queue while that queue still exists.
 */
#include "apps/desktop/games/local_build.hpp"

#include "apps/desktop/games/download_queue.hpp"
#include "base/unique_fd.hpp"
#include "apps/desktop/games/manifest.hpp"
#include "apps/desktop/games/package_install.hpp"
#include "apps/desktop/games/played.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "net/http_client.hpp"

#include <zlib.h>

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace quorvel::games {

namespace {

// Read buffer size for CRC checks of local files: 1 MiB per read call.
constexpr std::size_t CRC_READ_PIECE = 1024 * 1024;

using Fd = quorvel::UniqueFd;

std::uint32_t crc32_update(std::uint32_t crc, std::string_view bytes) {
    // zlib takes lengths as uInt: feed very large pieces in parts.
    while (!bytes.empty()) {
        // Capping each piece at 1u << 30 bytes keeps the length within uInt, so a multi-gigabyte
        // view is hashed in several calls that chain the running crc.
        std::size_t const piece = std::min<std::size_t>(bytes.size(), 1u << 30);
        crc = static_cast<std::uint32_t>(
            ::crc32(crc, reinterpret_cast<Bytef const*>(bytes.data()), static_cast<uInt>(piece)));
        bytes.remove_prefix(piece);
    }
    return crc;
}

// Loops over short writes and retries on EINTR; any other write error stores errno in error and
// returns false, with part of the bytes possibly already written.
bool write_all(int fd, std::string_view bytes, int& error) {
    while (!bytes.empty()) {
        ssize_t const n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// create_directories treats an already existing parent as success, so this is only an error when
// the folder can't be made.
Result<void> make_parent_folder(fs::path const& target) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec)
        return fail(ec.message());
    return {};
}

// Clamps instead of wrapping: for a = UINT64_MAX - 1 and b = 5, b exceeds UINT64_MAX - a = 1, so
// the result is UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// Removes the build folder on every way out but success.
class BuildFolderGuard {
  public:
    explicit BuildFolderGuard(fs::path folder) : m_folder(std::move(folder)) {}
    // Removal is recursive and its error is ignored, since a destructor has no way to report it.
    ~BuildFolderGuard() {
        if (m_armed) {
            std::error_code ec;
            fs::remove_all(m_folder, ec);
        }
    }
    BuildFolderGuard(BuildFolderGuard const&) = delete;
    BuildFolderGuard& operator=(BuildFolderGuard const&) = delete;
    void release() { m_armed = false; }

  private:
    fs::path m_folder;
    bool m_armed = true;
};

enum class SourceKind { Played, Installed, Fetch };

// entry points into the entries vector of build_package_locally, which must outlive the plan;
// local stays empty for Fetch items.
struct PlanItem {
    fs::path target;
    PackageEntry const* entry;
    SourceKind kind;
    fs::path local;
};

// A local copy is taken only when it is a plain file: a link found among the played or installed files must
// never become part of a version.
bool is_matching_copy(fs::path const& candidate, PackageEntry const& entry) {
    std::error_code ec;
    if (fs::symlink_status(candidate, ec).type() != fs::file_type::regular)
        return false;
    return file_matches_crc32(candidate, entry.size, entry.crc32);
}

// For example "a/b//" becomes "a/b", and "///" becomes empty, which the caller skips.
std::string_view strip_trailing_slashes(std::string_view name) {
    while (!name.empty() && name.back() == '/')
        name.remove_suffix(1);
    return name;
}

} // namespace

// Each slash-separated segment of name goes through percent_encode on its own, while the slashes
// between segments are kept, so "dir/a b" appends the encoded "dir", a slash, then the encoded "a
// b".
std::string join_entry_path(std::string_view base, std::string_view name) {
    std::string url(base);
    url.push_back('/');
    std::size_t start = 0;
    for (;;) {
        std::size_t const slash = name.find('/', start);
        url += percent_encode(name.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos)
            break;
        url.push_back('/');
        start = slash + 1;
    }
    return url;
}

bool file_matches_crc32(fs::path const& path, std::uint64_t size, std::uint32_t crc32) {
    std::error_code ec;
    // The size is compared before any reading, so a file of the wrong length is rejected without
    // hashing it.
    auto const actual = fs::file_size(path, ec);
    if (ec || actual != size)
        return false;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return false;
    std::vector<char> piece(CRC_READ_PIECE);
    std::uint32_t crc = 0;
    std::uint64_t read = 0;
    for (;;) {
        ssize_t const n = ::read(fd.get(), piece.data(), piece.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            break;
        read += static_cast<std::uint64_t>(n);
        crc = crc32_update(crc, std::string_view(piece.data(), static_cast<std::size_t>(n)));
    }
    // Comparing the bytes actually read with size also catches a file that changed length after
    // file_size was taken.
    return read == size && crc == crc32;
}

Result<void> move_or_copy_file(fs::path const& source, fs::path const& target) {
    QV_TRY(make_parent_folder(target));
    // rename fails across filesystems; the copy fallback then leaves the source in place.
    if (::rename(source.c_str(), target.c_str()) == 0)
        return {};
    std::error_code ec;
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec)
        return fail(ec.message());
    return {};
}

Result<void> link_or_copy_file(fs::path const& source, fs::path const& target) {
    QV_TRY(make_parent_folder(target));
    // A hard link shares the installed file's data without copying it; link fails if target
    // already exists, and the copy then overwrites it.
    if (::link(source.c_str(), target.c_str()) == 0)
        return {};
    std::error_code ec;
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec)
        return fail(ec.message());
    return {};
}

Result<void> save_package_entry(BuildConnection const& connection, std::string const& url,
                                fs::path const& target, PackageEntry const& entry) {
    QV_TRY(make_parent_folder(target));
    auto const final_failure = [](std::string text) {
        return unexpected(AttemptFailure{UserError(std::move(text)), false});
    };
    // Connection and body-read failures set the second AttemptFailure field to true; every other
    // failure uses final_failure, which sets it to false.
    auto const attempt = [&]() -> AttemptResult {
        auto stream = connection.http->open_blocking(net::HttpRequest{"GET", url, {}, {}});
        if (!stream)
            return unexpected(AttemptFailure{UserError(stream.error().message), true});
        auto const& head = stream->head();
        QV_TRY(check_answer_status(head.status, head.status_text()));
        // A redirect or another answer without the file's bytes must not pass for an empty file.
        if (head.status != 200)
            return final_failure("The site answered " + head.status_text() + ".");

        // O_TRUNC empties a partial file left by an earlier attempt, so the CRC and count always
        // match what is on disk.
        Fd file(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (file.get() < 0)
            return final_failure(errno_text(errno));
        std::uint32_t crc = 0;
        std::uint64_t count = 0;
        std::string const mismatch = entry.name + " isn't the file the package lists.";
        for (;;) {
            auto chunk = stream->read_some();
            // A broken body is tried again; the next attempt starts the file from its first byte.
            if (!chunk)
                return unexpected(AttemptFailure{UserError(chunk.error().message), true});
            // An empty chunk marks the end of the body.
            if (chunk->empty())
                break;
            if (connection.cancelled())
                return final_failure(std::string(CANCELLED));
            // A body longer than the entry can never match: it is not written past the entry's size.
            if (chunk->size() > entry.size - count)
                return final_failure(mismatch);
            int error = 0;
            if (!write_all(file.get(), *chunk, error))
                return final_failure("This computer couldn't save the download: " + errno_text(error));
            crc = crc32_update(crc, *chunk);
            count += chunk->size();
        }
        // A body shorter than the entry, or one with the right length but wrong bytes, fails here.
        if (count != entry.size || crc != entry.crc32)
            return final_failure(mismatch);
        return {};
    };
    return run_with_request_policy(connection, attempt);
}

Result<Installed> build_package_locally(LocalBuildRequest const& request, BuildConnection const& connection,
                                        BuildProgress const& progress) {
    auto const report = [&](std::uint64_t received, std::uint64_t total) {
        if (progress)
            progress(received, total);
    };
    QV_ASSIGN_OR_RETURN(std::vector<PackageEntry> const entries,
                        read_package_directory(connection, request.package_url, request.package_size));

    // The first entry with the manifest's name is used; the pointer stays valid because entries is
    // not changed afterwards.
    PackageEntry const* manifest_entry = nullptr;
    for (auto const& entry : entries) {
        if (entry.name == MANIFEST_FILE_NAME) {
            manifest_entry = &entry;
            break;
        }
    }
    if (!manifest_entry)
        return fail("The package has no zelmar.manifest.json.");

    QV_ASSIGN_OR_RETURN(fs::path const build, prepare_unpacking_dir(request.games_dir, request.id));
    // The guard is made right after the folder exists, so every failing step below, including a
    // bad manifest, removes it.
    BuildFolderGuard guard(build);

    fs::path const manifest_path = build / MANIFEST_FILE_NAME;
    QV_TRY(save_package_entry(connection, join_entry_path(request.files_url, MANIFEST_FILE_NAME),
                              manifest_path, *manifest_entry));
    QV_ASSIGN_OR_RETURN(std::string const manifest_text, read_file(manifest_path));
    QV_ASSIGN_OR_RETURN(PackageLayout const layout,
                        read_package_manifest(std::string_view(manifest_text), request.id, request.version));

    // The total includes the manifest and directory entries, but directories never add to reused.
    std::uint64_t total = 0;
    for (auto const& entry : entries)
        total = saturating_add(total, entry.size);
    std::uint64_t reused = 0;

    std::vector<PlanItem> plan;
    for (auto const& entry : entries) {
        // Every entry under the manifest's name is passed over: the manifest read above is the one that
        // counts, and no second copy may replace it.
        if (entry.name == MANIFEST_FILE_NAME)
            continue;
        if (connection.cancelled())
            return fail(std::string(CANCELLED));
        std::string_view const name = strip_trailing_slashes(entry.name);
        // Empty or unsafe names are skipped without failing the build, so they are neither created
        // nor counted as reused.
        if (name.empty() || !is_safe_relative_path(name))
            continue;
        fs::path const target = build / fs::path(std::string(name));
        // A name that ended in a slash is a directory: it is only created and never enters the
        // plan.
        if (entry.name.ends_with('/')) {
            std::error_code ec;
            fs::create_directories(target, ec);
            if (ec)
                return fail(ec.message());
            continue;
        }
        PlanItem item{target, &entry, SourceKind::Fetch, {}};
        // A copy in the played folder is preferred over an installed one; because played copies
        // are moved, they leave the played folder once the plan runs.
        auto const played_name = hosted_file_name(layout, name);
        if (played_name && is_safe_played_path(*played_name) &&
            is_matching_copy(request.played_dir / *played_name, entry)) {
            item.kind = SourceKind::Played;
            item.local = request.played_dir / *played_name;
        } else if (request.installed_dir &&
                   is_matching_copy(*request.installed_dir / std::string(name), entry)) {
            item.kind = SourceKind::Installed;
            item.local = *request.installed_dir / std::string(name);
        }
        // With total 100, reused 49 fails the check below because 49 < 51, while reused 50 passes
        // because 50 < 50 is false.
        if (item.kind != SourceKind::Fetch)
            reused = saturating_add(reused, entry.size);
        plan.push_back(std::move(item));
    }

    // What is found here must make up at least half of the package's bytes (reused ≤ total throughout).
    if (reused < total - reused)
        return fail("Too little of this version is on this computer.");

    // Counting starts at the manifest's size because that file was already downloaded before
    // planning.
    std::uint64_t received = manifest_entry->size;
    report(received, total);
    // Items run in entry order, and cancellation is checked again before each one, since a
    // download can be slow.
    for (auto const& item : plan) {
        if (connection.cancelled())
            return fail(std::string(CANCELLED));
        switch (item.kind) {
        case SourceKind::Played:
            QV_TRY(move_or_copy_file(item.local, item.target));
            break;
        case SourceKind::Installed:
            QV_TRY(link_or_copy_file(item.local, item.target));
            break;
        case SourceKind::Fetch:
            QV_TRY(save_package_entry(connection, join_entry_path(request.files_url, item.entry->name),
                                      item.target, *item.entry));
            break;
        }
        // Progress is reported after each item whatever its source, so moved and linked files
        // advance the count as downloads do.
        received = saturating_add(received, item.entry->size);
        report(received, total);
    }

    // From here the installation's last step owns the folder and says what becomes of it.
    guard.release();
    // The guard is released before this call, so the build folder is not removed whatever this
    // step returns.
    return place_unpacked_version(request.games_dir, request.id, request.version, build, layout);
}

// Holding the queue only weakly keeps it from being kept alive by the hook; progress is dropped
// once the queue is gone.
LocalBuild local_build_hook(std::weak_ptr<Downloads> downloads, std::shared_ptr<net::HttpClient> http) {
    return [downloads = std::move(downloads), http = std::move(http)](LocalBuildRequest const& request) {
        // The connection pairs the shared client with a real blocking pause and the request's own
        // cancel check.
        BuildConnection const connection{http, real_blocking_pause(), request.cancel};
        auto const progress = [&downloads, &request](std::uint64_t received, std::uint64_t total) {
            if (auto const queue = downloads.lock())
                report_build_progress(*queue, request.id, received, total);
        };
        return build_package_locally(request, connection, progress);
    };
}

} // namespace quorvel::games
