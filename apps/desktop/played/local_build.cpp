/*
 * Assembles a package version in the game's unpacking folder from local files and single-file
 * downloads, then hands the folder to the installation's last step. build_package_locally reads
 * the package directory, finds and size-checks the manifest entry, and prepares the folder.
 * build_into then fetches and parses the manifest, has make_plan on the blocking pool decide which
 * entries have a matching played or installed copy, refuses when those cover less than half the
 * bytes, and places each planned item in order. Played copies are moved, installed ones
 * hard-linked, and the rest fetched through save_package_entry, which checks length and CRC-32 as
 * bytes arrive. Any failure inside build_into removes the folder.
 */
#include "apps/desktop/played/local_build.hpp"

#include "apps/desktop/games/manifest.hpp"
#include "apps/desktop/games/package_install.hpp"
#include "apps/desktop/played/played.hpp"
#include "apps/desktop/remote/traffic.hpp"
#include "base/crc32.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/saturating.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "net/http_awaitable.hpp"
#include "net/http_client.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace quorvel::played {

namespace {

// Files are hashed in 1 MiB reads, so comparing a local copy needs one such buffer whatever the
// file's size; a file of 2 MiB and 17 bytes takes three reads before the one that returns zero.
constexpr std::size_t CRC_READ_PIECE = 1024 * 1024;

using Fd = quorvel::UniqueFd;

// Writes every byte of `bytes`, looping because write may take only part of them and retrying
// writes interrupted by a signal; on any other error it stores errno in `error` and returns false,
// possibly after some bytes were written.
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

// Creates every missing folder above `target`; an existing folder is not an error, and a failure's
// text is the error_code's message.
Result<void> make_parent_folder(fs::path const& target) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec)
        return fail(ec.message());
    return {};
}

// Where a planned entry's bytes come from: a played copy (moved), an installed copy (hard-linked)
// or the site (fetched).
enum class SourceKind { Played, Installed, Fetch };

// One entry to place: its paths are made again when it is placed, so that a plan of many entries stays as
// small as the directory it comes from.
struct PlanItem {
    // Points into the entries vector make_plan was given, which must outlive the plan and stay
    // unchanged while the plan is used.
    PackageEntry const* entry;
    SourceKind kind;
};

// A local copy is taken only when it is a plain file: a link found among the played or installed files must
// never become part of a version.
bool is_matching_copy(fs::path const& candidate, PackageEntry const& entry) {
    std::error_code ec;
    if (fs::symlink_status(candidate, ec).type() != fs::file_type::regular)
        return false;
    return file_matches_crc32(candidate, entry.size, entry.crc32);
}

// Drops every trailing '/', so "assets/" and "assets//" both give "assets", and "/" gives an empty
// name.
std::string_view strip_trailing_slashes(std::string_view name) {
    while (!name.empty() && name.back() == '/')
        name.remove_suffix(1);
    return name;
}

} // namespace

// Splits `name` at each '/' and percent-encodes each segment on its own, keeping the slashes:
// "dist/img/a.png" becomes base + "/dist/img/a%2Epng". An empty segment, as between the slashes of
// "a//b", stays empty, so both slashes survive.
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

// The size is compared before any byte is read, so a copy of the wrong length costs no read; the
// count of bytes read is checked again at the end because the file may change between the size
// query and the reads.
bool file_matches_crc32(fs::path const& path, std::uint64_t size, std::uint32_t crc32) {
    std::error_code ec;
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
    return read == size && crc == crc32;
}

namespace {

// Puts `source` at `target` through `place` (a rename or a hard link), or as a copy where that fails.
Result<void> place_or_copy_file(fs::path const& source, fs::path const& target,
                                int (*place)(char const*, char const*)) {
    // The target's folders are made first, so `place` fails only for reasons of its own, such as
    // source and target lying on different file systems; the copy is then tried and overwrites any
    // existing target.
    QV_TRY(make_parent_folder(target));
    if (place(source.c_str(), target.c_str()) == 0)
        return {};
    std::error_code ec;
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec)
        return fail(ec.message());
    return {};
}

} // namespace

// Used for played copies: the rename takes the file out of the played store, and only when the
// rename fails does the source stay behind beside its copy.
Result<void> move_or_copy_file(fs::path const& source, fs::path const& target) {
    return place_or_copy_file(source, target, &::rename);
}

// Used for installed copies: a hard link shares the file's bytes with the installed version, which
// stays whole.
Result<void> link_or_copy_file(fs::path const& source, fs::path const& target) {
    return place_or_copy_file(source, target, &::link);
}

asio::awaitable<Result<void>> save_package_entry(BuildConnection const& connection, std::string url,
                                                 fs::path target, PackageEntry entry) {
    // The folder is made once, before any attempt, so retries never repeat it.
    if (auto made = make_parent_folder(target); !made)
        co_return made;
    // Failures built here carry false, which, unlike the true given to broken streams below, ends
    // the request without another attempt.
    auto const final_failure = [](std::string text) {
        return unexpected(AttemptFailure{UserError(std::move(text)), false});
    };
    auto const attempt = [&]() -> asio::awaitable<AttemptResult> {
        net::HttpRequest request{"GET", url, {}, {}};
        request.lane = remote::lane(remote::Traffic::downloads);
        auto opening = net::open_async(*connection.http, std::move(request));
        auto opened = unless_cancelled(connection, std::move(opening));
        // An empty outer result means the cancel was seen while opening; an error inside it is a
        // network failure, which may be tried again.
        auto stream = co_await std::move(opened);
        if (!stream)
            co_return final_failure(std::string(CANCELLED));
        if (!*stream)
            co_return unexpected(AttemptFailure{UserError(stream->error().message), true});
        auto const& head = (*stream)->head();
        if (auto status = check_answer_status(head.status, head.status_text()); !status)
            co_return status;
        // A redirect or another answer without the file's bytes must not pass for an empty file.
        if (head.status != 200)
            co_return final_failure("The site answered " + head.status_text() + ".");

        // O_TRUNC makes each attempt start the file from its first byte, and O_NOFOLLOW refuses to
        // write through a link already standing at the target.
        Fd file(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (file.get() < 0)
            co_return final_failure(errno_text(errno));
        // The CRC-32 and byte count are built as the body streams in, so the file is checked
        // without being read back.
        std::uint32_t crc = 0;
        std::uint64_t count = 0;
        std::string const mismatch = entry.name + " isn't the file the package lists.";
        for (;;) {
            auto reading = (*stream)->read_some();
            auto read = unless_cancelled(connection, std::move(reading));
            auto chunk = co_await std::move(read);
            if (!chunk)
                co_return final_failure(std::string(CANCELLED));
            // A broken body is tried again; the next attempt starts the file from its first byte.
            if (!*chunk)
                co_return unexpected(AttemptFailure{UserError(chunk->error().message), true});
            std::string const& piece = **chunk;
            if (piece.empty())
                break;
            // Checked again between pieces, so a cancel also ends a body that keeps arriving.
            if (connection.cancelled())
                co_return final_failure(std::string(CANCELLED));
            // A body longer than the entry can never match: it is not written past the entry's size.
            if (piece.size() > entry.size - count)
                co_return final_failure(mismatch);
            int error = 0;
            if (!write_all(file.get(), piece, error))
                co_return final_failure("This computer couldn't save the download: " + errno_text(error));
            crc = crc32_update(crc, piece);
            count += piece.size();
        }
        // count never exceeds entry.size here because of the check on each piece: for an entry of
        // 10 bytes, pieces of 8 and then 5 stop at the second, since 5 > 10 - 8. A short body or
        // wrong bytes fail here instead.
        if (count != entry.size || crc != entry.crc32)
            co_return final_failure(mismatch);
        co_return AttemptResult();
    };
    // The request policy runs `attempt` and reads the flag in each failure to decide whether
    // another attempt follows; the lambda refers to url, target and entry, which live in this
    // coroutine's frame until the awaited run ends.
    auto running = run_with_request_policy(connection, attempt);
    co_return co_await std::move(running);
}

namespace {

// The plan of a build, made on the blocking pool: it reads every local candidate.
// Where the local copy of an entry of this kind would be; none when this kind can't hold it.
std::optional<fs::path> local_copy(LocalBuildRequest const& request, games::PackageLayout const& layout,
                                   std::string_view name, SourceKind kind) {
    // Played copies live under the hosted file name the layout gives the entry, used only when
    // that name passes is_safe_played_path; installed copies keep the entry's own name under the
    // installed folder, and none is looked for when there is no installed folder.
    if (kind == SourceKind::Played) {
        auto const played_name = games::hosted_file_name(layout, name);
        if (played_name && is_safe_played_path(*played_name))
            return request.played_dir / *played_name;
    } else if (kind == SourceKind::Installed && request.installed_dir) {
        return *request.installed_dir / std::string(name);
    }
    return std::nullopt;
}

// total counts every listed entry, the manifest, folders and skipped names included; reused counts
// only the entries found here. Both saturate instead of wrapping.
struct Plan {
    std::vector<PlanItem> items;
    std::uint64_t total = 0;
    std::uint64_t reused = 0;
};

// Walks the entries in directory order, making folder entries in the build at once and giving each
// file one item whose source is a matching played copy, else a matching installed one, else the
// site. Names that are empty after stripping or not safe relative paths get no item and no folder,
// yet their sizes stay in the total.
Result<Plan> make_plan(LocalBuildRequest const& request, BuildConnection const& connection,
                       std::vector<PackageEntry> const& entries, fs::path const& build,
                       games::PackageLayout const& layout) {
    Plan plan;
    for (auto const& entry : entries)
        plan.total = saturating_add(plan.total, entry.size);
    for (auto const& entry : entries) {
        // Every entry under the manifest's name is passed over: the manifest read above is the one that
        // counts, and no second copy may replace it.
        if (entry.name == games::MANIFEST_FILE_NAME)
            continue;
        // Checked per entry because each entry may hash up to two local files.
        if (connection.cancelled())
            return fail(std::string(CANCELLED));
        std::string_view const name = strip_trailing_slashes(entry.name);
        if (name.empty() || !is_safe_relative_path(name))
            continue;
        // A name ending in '/' is a folder: it is made now and gets no item, so folders holding no
        // files still appear in the version.
        if (entry.name.ends_with('/')) {
            std::error_code ec;
            fs::create_directories(build / fs::path(std::string(name)), ec);
            if (ec)
                return fail(ec.message());
            continue;
        }
        PlanItem item{&entry, SourceKind::Fetch};
        // The played copy is looked for first, so an entry with matching played and installed
        // copies moves the played one and leaves the installed file untouched.
        if (auto played = local_copy(request, layout, name, SourceKind::Played);
            played && is_matching_copy(*played, entry))
            item.kind = SourceKind::Played;
        else if (auto installed = local_copy(request, layout, name, SourceKind::Installed);
                 installed && is_matching_copy(*installed, entry))
            item.kind = SourceKind::Installed;
        if (item.kind != SourceKind::Fetch)
            plan.reused = saturating_add(plan.reused, entry.size);
        plan.items.push_back(std::move(item));
    }
    return plan;
}

asio::awaitable<Result<games::PackageLayout>>
build_into(LocalBuildRequest const& request, BuildConnection const& connection, BuildProgress const& progress,
           std::vector<PackageEntry> const& entries, PackageEntry const& manifest_entry,
           fs::path const& build) {
    auto const report = [&](std::uint64_t received, std::uint64_t total) {
        if (progress)
            progress(received, total);
    };
    // The manifest is always fetched, never taken from a local copy, and it is read before
    // planning because the layout it gives decides the played names.
    fs::path const manifest_path = build / games::MANIFEST_FILE_NAME;
    auto saving =
        save_package_entry(connection, join_entry_path(request.files_url, games::MANIFEST_FILE_NAME),
                           manifest_path, manifest_entry);
    if (auto saved = co_await std::move(saving); !saved)
        co_return unexpected(std::move(saved).error());
    // The manifest's size was checked against the directory's, which keeps it small: read in place.
    auto manifest_text = read_file(manifest_path);
    if (!manifest_text)
        co_return unexpected(std::move(manifest_text).error());
    auto layout = games::read_package_manifest(std::string_view(*manifest_text), request.id, request.version);
    if (!layout)
        co_return unexpected(std::move(layout).error());

    // The planning lambda refers to this frame's locals, which live until the awaited result comes
    // back.
    auto planning =
        on_build_pool(connection, [&] { return make_plan(request, connection, entries, build, *layout); });
    auto planned = co_await std::move(planning);
    if (!planned)
        co_return unexpected(std::move(planned).error());
    // For the check below, with total 3,000 and reused 1,500 the test is 1,500 < 1,500, false, so
    // the build goes on; with reused 1,499 it is 1,499 < 1,501 and the build stops before placing
    // anything.
    Plan const& plan = *planned;

    // What is found here must make up at least half of the package's bytes (reused ≤ total throughout).
    if (plan.reused < plan.total - plan.reused)
        co_return fail("Too little of this version is on this computer.");

    // Progress starts with the manifest's bytes counted and adds each item's size once it is
    // placed, so the last report falls short of the total by the skipped entries, folders and
    // further manifest entries.
    std::uint64_t received = manifest_entry.size;
    report(received, plan.total);
    for (auto const& item : plan.items) {
        if (connection.cancelled())
            co_return fail(std::string(CANCELLED));
        std::string_view const name = strip_trailing_slashes(item.entry->name);
        fs::path const target = build / fs::path(std::string(name));
        if (item.kind == SourceKind::Fetch) {
            auto fetching = save_package_entry(
                connection, join_entry_path(request.files_url, item.entry->name), target, *item.entry);
            if (auto saved = co_await std::move(fetching); !saved)
                co_return unexpected(std::move(saved).error());
        } else {
            // An item is Played or Installed only because local_copy gave a path for the same
            // request, layout and name during planning, so calling it again gives that path and
            // the dereference has a value.
            fs::path const local = *local_copy(request, *layout, name, item.kind);
            // The captured references stay valid because the result is awaited before this
            // iteration ends.
            auto placing = on_build_pool(connection, [&item, &local, &target] {
                return item.kind == SourceKind::Played ? move_or_copy_file(local, target)
                                                       : link_or_copy_file(local, target);
            });
            if (auto placed = co_await std::move(placing); !placed)
                co_return unexpected(std::move(placed).error());
        }
        received = saturating_add(received, item.entry->size);
        report(received, plan.total);
    }
    co_return *layout;
}

} // namespace

asio::awaitable<Result<games::Installed>>
build_package_locally(LocalBuildRequest request, BuildConnection connection, BuildProgress progress) {
    // Only the package's file list is read here; the package's bytes are never downloaded whole.
    auto reading = read_package_directory(connection, request.package_url, request.package_size);
    auto listed = co_await std::move(reading);
    if (!listed)
        co_return unexpected(std::move(listed).error());
    std::vector<PackageEntry> const entries = std::move(*listed);

    PackageEntry const* manifest_entry = nullptr;
    // The first entry with the manifest's name is the one used; make_plan passes over all of them,
    // so no second copy is ever placed.
    for (auto const& entry : entries) {
        if (entry.name == games::MANIFEST_FILE_NAME) {
            manifest_entry = &entry;
            break;
        }
    }
    if (!manifest_entry)
        co_return fail("The package has no zelmar.manifest.json.");
    // A manifest is small; a listed one beyond the reader's cap is refused before anything is fetched.
    if (manifest_entry->size > games::MAX_MANIFEST_BYTES)
        co_return fail("The package's manifest can't be read: it is larger than 1 MiB");

    // Gives the folder the build fills; the work runs on the blocking pool.
    auto preparing = on_build_pool(
        connection, [&] { return games::prepare_unpacking_dir(request.games_dir, request.id); });
    auto prepared = co_await std::move(preparing);
    if (!prepared)
        co_return unexpected(std::move(prepared).error());
    fs::path const build = *prepared;

    auto building = build_into(request, connection, progress, entries, *manifest_entry, build);
    auto built = co_await std::move(building);
    if (!built) {
        // The build's own failures take its folder with everything it had received.
        auto removing = on_build_pool(connection, [&build] {
            std::error_code ec;
            fs::remove_all(build, ec);
            return true;
        });
        (void)co_await std::move(removing);
        co_return unexpected(std::move(built).error());
    }
    // From here the installation's last step owns the folder and says what becomes of it.
    auto placing = on_build_pool(connection, [&] {
        return games::place_unpacked_version(request.games_dir, request.id, request.version, build, *built);
    });
    co_return co_await std::move(placing);
}

} // namespace quorvel::played
