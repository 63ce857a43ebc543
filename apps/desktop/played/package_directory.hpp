#pragma once

// The file list of a game package on the download server, learnt without downloading the package: only the
// ZIP archive's end records and central directory are fetched, with at most three range requests. Also the
// request policy the local build follows for every request it makes: at most four attempts, pauses of 1, 2
// and 3 seconds between them, and server errors and broken transfers tried again while client errors end at
// once.
//
// Coroutines on the run time's workers: requests are asynchronous on the shared client and the pauses are
// timers, so no thread is held while the site answers or a pause passes; every wait also ends when the cancel
// flag is seen. No lock is taken; the cancel flag is only read. Includes Asio: only for .cpp files.

#include "apps/desktop/played/cancelled.hpp"
#include "base/result.hpp"
#include "runtime/asio.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quorvel::net {
class HttpClient;
}

namespace quorvel::played {

// One file or folder the package's central directory lists, in the directory's order.
struct PackageEntry {
    std::string name;        // as the installer names it (always UTF-8); a folder's ends with "/"
    std::uint64_t size = 0;  // uncompressed
    std::uint32_t crc32 = 0; // of the uncompressed bytes, as stored

    bool operator==(PackageEntry const&) const = default;
};

// Waits for the pause before another attempt, on a timer of the coroutine's executor. Tests give one that
// records it and returns at once.
using RequestPause = std::function<asio::awaitable<void>(std::chrono::seconds)>;

// The real pause.
RequestPause real_request_pause();

// What every request of one local build goes through: the site's client (which adds the session cookies), the
// pause between attempts, the job's cancel flag, and the run time whose blocking pool takes the build's file
// work (none: that work runs where the coroutine runs, as in tests).
struct BuildConnection {
    std::shared_ptr<net::HttpClient> http;
    RequestPause pause;
    std::shared_ptr<std::atomic<bool>> cancel;
    runtime::Runtime* runtime = nullptr;

    bool cancelled() const { return cancel && cancel->load(); }
};

// How often a wait looks at the cancel flag: a cancelled build ends within about this long, even while the
// site is silent.
inline constexpr std::chrono::milliseconds CANCEL_POLL{100};

// Waits for `operation`, unless the cancel flag is seen first: then none, and the operation is dropped.
template <class T>
asio::awaitable<std::optional<T>> unless_cancelled(BuildConnection const& connection,
                                                   asio::awaitable<T> operation);

// Runs `body` on the run time's blocking pool (or in place without a run time) and gives its value.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_build_pool(BuildConnection const& connection, F body);

// How one attempt of a request ended when it did not succeed: tried again or not.
struct AttemptFailure {
    UserError error;
    bool retry = false;
};
using AttemptResult = Expected<void, AttemptFailure>;

// Runs `attempt` under the request policy: the cancel flag is read before each of at most four attempts
// ("cancelled"); a failure that may be retried is followed by a pause of as many seconds as attempts made so
// far; the fourth such failure, or any final one, is the result.
asio::awaitable<Result<void>>
run_with_request_policy(BuildConnection const& connection,
                        std::function<asio::awaitable<AttemptResult>()> attempt);

// The policy's reading of an answer's status: 400 to 499 end everything ("The site answered 404 Not
// Found."), 500 to 599 are tried again; other statuses pass.
AttemptResult check_answer_status(int status, std::string const& status_text);

// The bytes [start, end) of `url` through a range request: only a 206 answer of exactly that length counts.
asio::awaitable<Result<std::string>> fetch_range(BuildConnection const& connection, std::string url,
                                                 std::uint64_t start, std::uint64_t end);

// The package's file list. `size` is the package's size in bytes, as its source gives it.
asio::awaitable<Result<std::vector<PackageEntry>>>
read_package_directory(BuildConnection const& connection, std::string url, std::uint64_t size);

// Gives the bytes [start, end) of the package, as `fetch_range` does over the network.
using RangeFetcher = std::function<Result<std::string>(std::uint64_t start, std::uint64_t end)>;

// The same list, with every range read through `fetch`. Pure but for what `fetch` does.
Result<std::vector<PackageEntry>> read_package_directory(RangeFetcher const& fetch, std::uint64_t size);

// The length of the tail the reader asks for first: the end record and the longest archive comment, the
// ZIP64 locator and the ZIP64 end record.
inline constexpr std::uint64_t PACKAGE_TAIL_LENGTH = 22 + 65535 + 20 + 56;

// The largest central directory the reader fetches; a package claiming more "isn't a valid zip".
inline constexpr std::uint64_t MAX_PACKAGE_DIRECTORY_BYTES = 16 * 1024 * 1024;

asio::awaitable<void> cancel_seen(std::shared_ptr<std::atomic<bool>> cancel);

template <class T>
asio::awaitable<std::optional<T>> unless_cancelled(BuildConnection const& connection,
                                                   asio::awaitable<T> operation) {
    using namespace asio::experimental::awaitable_operators;
    if (!connection.cancel) {
        T value = co_await std::move(operation);
        co_return std::optional<T>(std::move(value));
    }
    auto watch = cancel_seen(connection.cancel);
    auto race = std::move(operation) || std::move(watch);
    auto outcome = co_await std::move(race);
    if (outcome.index() == 0)
        co_return std::optional<T>(std::move(std::get<0>(outcome)));
    co_return std::nullopt;
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_build_pool(BuildConnection const& connection, F body) {
    using Value = std::invoke_result_t<F&>;
    if (!connection.runtime)
        co_return body();
    auto task = runtime::run_blocking(*connection.runtime, std::move(body));
    Value value = co_await std::move(task);
    co_return value;
}

} // namespace quorvel::played
