#pragma once

// The download worker: carries one started job to its end. It downloads the package into a resumable partial
// file (Range and If-Range with the saved ETag), retries after 2, 5, 15 and then 60 s for as long as it takes
// (a cancel ends a pause at once), checks size and SHA-256 on the blocking pool with one whole download again
// after a failed check, installs the package, keeps its release notes and commits the version. It ends the
// job exactly once, through `finish_download`, on every path.
//
// One coroutine per active job on the run time's workers; it never blocks a worker thread on the network or a
// long file step (those run on the blocking pool); its small file operations are plain blocking calls. The
// package's bytes are gathered in large batches by the transfer; one blocking-pool step writes them, and a
// thread of that step hashes each batch while the next is written, so the check after the transfer needs no
// second read of the file.
// Includes Asio: only for .cpp files.

#include "apps/desktop/downloads/download_queue.hpp"
#include "apps/desktop/played/local_build.hpp"
#include "apps/desktop/played/played.hpp"
#include "base/result.hpp"
#include "runtime/asio.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::net {
class HttpClient;
}

namespace quorvel::downloads {

// Waits for a retry pause. Tests give one that records the pauses and returns at once, or never returns.
using Sleeper = std::function<asio::awaitable<void>(std::chrono::seconds)>;

// The real pause, on a timer of the coroutine's executor.
Sleeper real_sleeper();

// Builds a version from local files, as a coroutine on the workers that holds no thread while it waits: the
// committed-to-be record, or why not ("cancelled" when it saw the cancel flag).
using LocalBuild = std::function<asio::awaitable<Result<games::Installed>>(played::LocalBuildRequest)>;

// What every worker shares. Set up once with the queue; read-only afterwards.
struct DownloadWorkerEnv {
    runtime::Runtime* runtime = nullptr;
    std::shared_ptr<net::HttpClient> http;
    std::string remote_base;                // the site's base URL, no trailing "/"
    std::shared_ptr<played::Played> played; // may be null: no played store
    Sleeper sleep;
    // Null: nothing can be built locally, so the whole package is downloaded.
    LocalBuild build_locally;
    // How long one release-notes document may take: the shared client has no time-outs of its own, and a
    // stalled site must not keep the job "installing" (and its game unremovable) for ever.
    std::chrono::milliseconds notes_time_limit = std::chrono::seconds(30);
    // How many bytes of a package the transfer gathers before they are written (and hashed) by the blocking
    // pool's step; the transfer pauses when twice as much waits for a write still under way.
    std::size_t write_batch = 1u << 20;
    // Called at the named steps of a job; tests use it to stop the process there, as a crash would.
    std::function<void(std::string_view step)> step_reached;
};

// The pause before retry number `retry` (counted from 0): 2, 5, 15, then 60 seconds.
std::chrono::seconds retry_pause(unsigned retry);

// The hook that starts a worker for every job the queue makes active.
std::function<void(WorkerJob)> worker_starter(std::weak_ptr<Downloads> downloads,
                                              std::shared_ptr<DownloadWorkerEnv> env);

asio::awaitable<void> download_task(std::shared_ptr<Downloads> downloads,
                                    std::shared_ptr<DownloadWorkerEnv> env, WorkerJob job);
asio::awaitable<DownloadOutcome> run_download(Downloads& downloads, DownloadWorkerEnv& env,
                                              WorkerJob const& job);

// The SHA-256 of a file's first `bytes` bytes, taken as they were written.
struct WrittenDigest {
    std::uint64_t bytes = 0;
    std::string hex;
};

// The check of a downloaded package against its source (passes at once without one), blocking. When
// `written` covers the whole file, its digest is compared and the file is not read again.
Result<void> verify_download(std::filesystem::path const& file, std::optional<Source> const& source,
                             std::optional<WrittenDigest> const& written = std::nullopt);

// The resume record "{version}.json": the ETag of the last good answer, or none.
struct DownloadMeta {
    std::optional<std::string> etag;
};
// Lenient: a missing "etag" is none, other members are ignored, a one-element array is accepted.
Result<DownloadMeta> read_download_meta(std::string_view bytes);
std::string write_download_meta(DownloadMeta const& meta);

// Whether an ETag may be sent back as a header: visible ASCII, blanks and tabs only, not empty.
bool is_sendable_etag(std::string_view etag);

// Keeps the version's release notes beside its files and commits it; the committed record or the commit's
// failure. A document that doesn't arrive whole within `notes_time_limit`, or is larger than any release
// notes (4 MiB), is left out like one the site couldn't send.
asio::awaitable<Result<games::Installed>> finish_game_install(Downloads& downloads, DownloadWorkerEnv& env,
                                                              WorkerJob const& job,
                                                              games::Installed const& installed);

} // namespace quorvel::downloads
