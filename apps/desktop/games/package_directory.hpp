#pragma once

// The file list of a game package on the download server, learnt without downloading the package: only the
// ZIP archive's end records and central directory are fetched, with at most three range requests. Also the
// request policy the local build follows for every request it makes: at most four attempts, pauses of 1, 2
// and 3 seconds between them, and server errors and broken transfers tried again while client errors end at
// once.
//
// Everything here blocks its thread (a thread of the run time's blocking pool): each request is driven to its
// end from there and the pauses sleep on it. No lock is taken; the cancel flag is only read.

#include "base/result.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::net {
class HttpClient;
}

namespace quorvel::games {

// One file or folder the package's central directory lists, in the directory's order.
struct PackageEntry {
    std::string name;        // as stored, made valid UTF-8 (U+FFFD for bad bytes); a folder's ends with "/"
    std::uint64_t size = 0;  // uncompressed
    std::uint32_t crc32 = 0; // of the uncompressed bytes, as stored

    bool operator==(PackageEntry const&) const = default;
};

// Blocks the calling thread for the pause before another attempt. Tests give one that records it.
using BlockingPause = std::function<void(std::chrono::seconds)>;

// The real pause: sleeps this thread.
BlockingPause real_blocking_pause();

// What every request of one local build goes through: the site's client (which adds the session cookies), the
// pause between attempts, and the job's cancel flag.
struct BuildConnection {
    std::shared_ptr<net::HttpClient> http;
    BlockingPause pause;
    std::shared_ptr<std::atomic<bool>> cancel;

    bool cancelled() const { return cancel && cancel->load(); }
};

// How one attempt of a request ended when it did not succeed: tried again or not.
struct AttemptFailure {
    UserError error;
    bool retry = false;
};
using AttemptResult = Expected<void, AttemptFailure>;

// Runs `attempt` under the request policy: the cancel flag is read before each of at most four attempts
// ("cancelled"); a failure that may be retried is followed by a pause of as many seconds as attempts made so
// far; the fourth such failure, or any final one, is the result.
Result<void> run_with_request_policy(BuildConnection const& connection,
                                     std::function<AttemptResult()> const& attempt);

// The policy's reading of an answer's status: 400 to 499 end everything ("The site answered 404 Not
// Found."), 500 to 599 are tried again; other statuses pass.
AttemptResult check_answer_status(int status, std::string const& status_text);

// The bytes [start, end) of `url` through a range request: only a 206 answer of exactly that length counts.
Result<std::string> fetch_range(BuildConnection const& connection, std::string const& url,
                                std::uint64_t start, std::uint64_t end);

// The package's file list. `size` is the package's size in bytes, as its source gives it.
Result<std::vector<PackageEntry>> read_package_directory(BuildConnection const& connection,
                                                         std::string const& url, std::uint64_t size);

// Gives the bytes [start, end) of the package, as `fetch_range` does over the network.
using RangeFetcher = std::function<Result<std::string>(std::uint64_t start, std::uint64_t end)>;

// The same list, with every range read through `fetch`. Pure but for what `fetch` does.
Result<std::vector<PackageEntry>> read_package_directory(RangeFetcher const& fetch, std::uint64_t size);

// The length of the tail the reader asks for first: the end record and the longest archive comment.
inline constexpr std::uint64_t PACKAGE_TAIL_LENGTH = 22 + 65535;

} // namespace quorvel::games
