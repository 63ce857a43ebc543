#include "apps/desktop/played/package_directory.hpp"

#include "apps/desktop/archives/zip_records.hpp"
#include "apps/desktop/remote/traffic.hpp"
#include "net/http_awaitable.hpp"
#include "net/http_client.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

namespace quorvel::played {

namespace {

using namespace archives::zip_records;

constexpr unsigned MAX_ATTEMPTS = 4;

constexpr std::string_view NOT_A_ZIP = "The package isn't a valid zip.";
constexpr std::string_view NO_RANGE = "The downloads server didn't answer a range.";

// The listing of a directory held whole in `directory`, which starts at the place's start: each record read
// by the rules the installer follows, so that the local build lists what an install would place. A name that
// isn't UTF-8 can't be asked of the site by its name, and is refused too.
Result<std::vector<PackageEntry>> list_directory(DirectoryPlace const& place, std::string_view directory) {
    std::vector<PackageEntry> entries;
    bool named = true;
    auto const read_at = [&](std::uint64_t at, std::span<char> out) {
        std::uint64_t const from = at - place.start;
        if (from > directory.size() || directory.size() - from < out.size())
            return false;
        std::memcpy(out.data(), directory.data() + from, out.size());
        return true;
    };
    bool const walked = walk_directory(place, read_at, [&](std::string_view, RecordFacts const& facts) {
        named = is_well_formed_utf8(facts.name);
        if (named)
            entries.push_back(PackageEntry{facts.name, facts.size, facts.crc});
        return named;
    });
    if (!named)
        return fail("The package names a file in another encoding than UTF-8.");
    if (!walked)
        return fail(std::string(NOT_A_ZIP));
    return entries;
}

} // namespace

asio::awaitable<void> cancel_seen(std::shared_ptr<std::atomic<bool>> cancel) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!cancel->load()) {
        timer.expires_after(CANCEL_POLL);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

RequestPause real_request_pause() {
    return [](std::chrono::seconds pause) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, pause);
        co_await timer.async_wait(asio::use_awaitable);
    };
}

namespace {

asio::awaitable<bool> pause_passed(RequestPause pause, std::chrono::seconds length) {
    auto waiting = pause(length);
    co_await std::move(waiting);
    co_return true;
}

AttemptFailure transport_failure(std::string text) {
    return AttemptFailure{UserError(std::move(text)), true};
}

} // namespace

asio::awaitable<Result<void>>
run_with_request_policy(BuildConnection const& connection,
                        std::function<asio::awaitable<AttemptResult>()> attempt) {
    UserError last;
    for (unsigned number = 1; number <= MAX_ATTEMPTS; ++number) {
        if (connection.cancelled())
            co_return fail(std::string(CANCELLED));
        auto trying = attempt();
        AttemptResult result = co_await std::move(trying);
        if (result)
            co_return Result<void>();
        if (!result.error().retry)
            co_return unexpected(std::move(result.error().error));
        last = std::move(result.error().error);
        if (number < MAX_ATTEMPTS && connection.pause) {
            // A cancel during the pause ends it at once; the test at the loop's top then says so.
            auto pausing = pause_passed(connection.pause, std::chrono::seconds(number));
            auto paused = unless_cancelled(connection, std::move(pausing));
            (void)co_await std::move(paused);
        }
    }
    co_return unexpected(std::move(last));
}

AttemptResult check_answer_status(int status, std::string const& status_text) {
    if (status >= 400 && status <= 599)
        return unexpected(AttemptFailure{UserError("The site answered " + status_text + "."), status >= 500});
    return {};
}

asio::awaitable<Result<std::string>> fetch_range(BuildConnection const& connection, std::string url,
                                                 std::uint64_t start, std::uint64_t end) {
    // An empty range can't be asked for ("bytes=0--1"); it needs no request.
    if (end <= start)
        co_return std::string();
    std::uint64_t const expected = end - start;
    std::string bytes;
    auto const attempt = [&]() -> asio::awaitable<AttemptResult> {
        bytes.clear();
        net::HttpRequest request{
            "GET", url, {{"Range", "bytes=" + std::to_string(start) + "-" + std::to_string(end - 1)}}, {}};
        request.lane = remote::lane(remote::Traffic::downloads);
        auto opening = net::open_async(*connection.http, std::move(request));
        auto opened = unless_cancelled(connection, std::move(opening));
        auto stream = co_await std::move(opened);
        if (!stream)
            co_return unexpected(AttemptFailure{UserError(std::string(CANCELLED)), false});
        if (!*stream)
            co_return unexpected(transport_failure(stream->error().message));
        auto const& head = (*stream)->head();
        if (auto status = check_answer_status(head.status, head.status_text()); !status)
            co_return status;
        // A server that ignores the range would send the whole package: it is not read at all.
        if (head.status != 206)
            co_return unexpected(AttemptFailure{UserError(std::string(NO_RANGE)), false});
        for (;;) {
            auto reading = (*stream)->read_some();
            auto read = unless_cancelled(connection, std::move(reading));
            auto chunk = co_await std::move(read);
            if (!chunk)
                co_return unexpected(AttemptFailure{UserError(std::string(CANCELLED)), false});
            if (!*chunk)
                co_return unexpected(transport_failure(chunk->error().message));
            if ((*chunk)->empty())
                break;
            if ((*chunk)->size() > expected - bytes.size())
                co_return unexpected(AttemptFailure{UserError(std::string(NO_RANGE)), false});
            bytes.append(**chunk);
        }
        if (bytes.size() != expected)
            co_return unexpected(AttemptFailure{UserError(std::string(NO_RANGE)), false});
        co_return AttemptResult();
    };
    auto running = run_with_request_policy(connection, attempt);
    auto done = co_await std::move(running);
    if (!done)
        co_return unexpected(std::move(done).error());
    co_return bytes;
}

namespace {

// Gives the bytes [start, end) of the package, however they are read.
using AsyncRangeFetcher = std::function<asio::awaitable<Result<std::string>>(std::uint64_t, std::uint64_t)>;

asio::awaitable<Result<std::vector<PackageEntry>>> read_directory_through(AsyncRangeFetcher fetch,
                                                                          std::uint64_t size) {
    std::uint64_t const tail_start = size > PACKAGE_TAIL_LENGTH ? size - PACKAGE_TAIL_LENGTH : 0;
    auto fetching_tail = fetch(tail_start, size);
    auto fetched_tail = co_await std::move(fetching_tail);
    if (!fetched_tail)
        co_return unexpected(std::move(fetched_tail).error());
    std::string const tail = std::move(*fetched_tail);
    std::string_view const view(tail);
    auto const end = find_end_record(view, tail_start);
    if (!end)
        co_return fail(std::string(NOT_A_ZIP));

    // The ZIP64 end record where the locator says, else right before the locator; fetched only when it lies
    // before the tail, and never past the package's end.
    std::string zip64;
    std::uint64_t zip64_at = 0;
    for (int which = 0; which < 2 && zip64.empty(); ++which) {
        auto const at = zip64_record_candidate(*end, which);
        if (!at || *at > size || size - *at < ZIP64_END_RECORD_LENGTH)
            continue;
        std::string record;
        if (*at >= tail_start) {
            record = tail.substr(static_cast<std::size_t>(*at - tail_start), ZIP64_END_RECORD_LENGTH);
        } else {
            auto fetching = fetch(*at, *at + ZIP64_END_RECORD_LENGTH);
            auto got = co_await std::move(fetching);
            if (!got)
                co_return unexpected(std::move(got).error());
            record = std::move(*got);
        }
        if (u32(record, 0) == ZIP64_END_RECORD_SIGNATURE) {
            zip64 = std::move(record);
            zip64_at = *at;
        }
    }
    auto const place = place_directory(*end, zip64_at, zip64);
    if (!place)
        co_return fail(std::string(NOT_A_ZIP));
    // A real directory is a few hundred bytes an entry; one claiming more than the cap is never fetched.
    if (place->size > MAX_PACKAGE_DIRECTORY_BYTES)
        co_return fail(std::string(NOT_A_ZIP));
    if (place->start < tail_start) {
        auto fetching = fetch(place->start, place->start + place->size);
        auto directory = co_await std::move(fetching);
        if (!directory)
            co_return unexpected(std::move(directory).error());
        co_return list_directory(*place, *directory);
    }
    co_return list_directory(*place, view.substr(static_cast<std::size_t>(place->start - tail_start),
                                                 static_cast<std::size_t>(place->size)));
}

} // namespace

asio::awaitable<Result<std::vector<PackageEntry>>>
read_package_directory(BuildConnection const& connection, std::string url, std::uint64_t size) {
    auto reading = read_directory_through(
        [&connection, url](std::uint64_t start, std::uint64_t end) {
            return fetch_range(connection, url, start, end);
        },
        size);
    co_return co_await std::move(reading);
}

Result<std::vector<PackageEntry>> read_package_directory(RangeFetcher const& fetch, std::uint64_t size) {
    // The same reader, run to its end here: every fetch answers at once, so nothing waits.
    asio::io_context io;
    std::optional<Result<std::vector<PackageEntry>>> out;
    auto reading = read_directory_through(
        [&fetch](std::uint64_t start, std::uint64_t end) -> asio::awaitable<Result<std::string>> {
            co_return fetch(start, end);
        },
        size);
    asio::co_spawn(io, std::move(reading), [&out](std::exception_ptr error, auto result) {
        if (error)
            std::rethrow_exception(error);
        out.emplace(std::move(result));
    });
    io.run();
    return std::move(*out);
}

} // namespace quorvel::played
