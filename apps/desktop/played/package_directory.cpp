/*
 * Learns a remote package's ZIP file list through range requests, and runs every request under a
 * retry policy. The async read_package_directory gives read_directory_through a fetcher built on
 * fetch_range. That reader fetches the package's tail, finds the end record and, when needed, the
 * ZIP64 end record. If the central directory starts before the tail, it fetches the directory too,
 * then hands it to walk_directory, which turns each stored name into UTF-8 through lossy_utf8.
 * Each fetch_range attempt runs under run_with_request_policy, and every wait races the cancel
 * flag through unless_cancelled. The synchronous overload runs the same reader on an io_context of
 * its own.
 */
#include "apps/desktop/played/package_directory.hpp"

#include "apps/desktop/archives/zip_records.hpp"
#include "apps/desktop/remote/traffic.hpp"
#include "net/http_awaitable.hpp"
#include "net/http_client.hpp"

#include <algorithm>
#include <optional>

namespace quorvel::played {

namespace {

using namespace archives::zip_records;

// Counts the first attempt too, so there are at most three pauses between attempts.
constexpr unsigned MAX_ATTEMPTS = 4;

// The answer to every structural check below; it is never retried.
constexpr std::string_view NOT_A_ZIP = "The package isn't a valid zip.";
// Given for a non-206 answer, or for a body longer or shorter than the range; these are not
// retried either.
constexpr std::string_view NO_RANGE = "The downloads server didn't answer a range.";

// Stored names are bytes in no declared encoding; they become valid UTF-8 with each maximal invalid
// sequence replaced by U+FFFD, so that they can name files and be written into records.
std::string lossy_utf8(std::string_view bytes) {
    // U+FFFD encoded as UTF-8.
    constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
    while (i < bytes.size()) {
        unsigned char const lead = byte(i);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // A length of 0 marks a byte that can't start a sequence (continuation bytes, C0, C1, F5
        // to FF); it is replaced alone.
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF; // the range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // These bounds on the second byte reject overlong forms (E0, F0) and surrogates (ED),
            // and keep F4 sequences at or below U+10FFFF.
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        }
        // Counts the bytes that fit so far, the lead included; the loop also stops at the input's
        // end, so a cut-off sequence is caught.
        std::size_t good = length == 0 ? 0 : 1;
        while (good > 0 && good < length && i + good < bytes.size()) {
            unsigned char const next = byte(i + good);
            bool const fits = good == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
            if (!fits)
                break;
            ++good;
        }
        if (length != 0 && good == length) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out.append(REPLACEMENT);
            i += std::max<std::size_t>(good, 1);
        }
    }
    return out;
}

// Walks the central directory. It stops quietly at the first bytes that are not a file header, such as a
// digital signature record after the last one.
Result<std::vector<PackageEntry>> walk_directory(std::string_view directory) {
    std::vector<PackageEntry> entries;
    std::size_t at = 0;
    // at never passes the directory's size, so the subtraction can't wrap.
    while (directory.size() - at >= DIRECTORY_HEADER_LENGTH &&
           u32(directory, at) == DIRECTORY_HEADER_SIGNATURE) {
        // The central header's CRC-32 is at offset 16, the uncompressed size at 24, and the name,
        // extra and comment lengths at 28, 30 and 32.
        std::uint32_t const crc = u32(directory, at + 16);
        std::uint64_t size = u32(directory, at + 24);
        std::size_t const name_length = u16(directory, at + 28);
        std::size_t const extra_length = u16(directory, at + 30);
        std::size_t const comment_length = u16(directory, at + 32);
        std::size_t const name_at = at + DIRECTORY_HEADER_LENGTH;
        if (name_at + name_length + extra_length > directory.size())
            return fail(std::string(NOT_A_ZIP));
        // 0xFFFFFFFF means the real uncompressed size is in a ZIP64 extra block, whose first
        // 8-byte value is that size.
        if (size == 0xFFFFFFFF) {
            std::string_view const extra = directory.substr(name_at + name_length, extra_length);
            std::size_t block = 0;
            while (extra.size() - block >= 4) {
                std::uint16_t const id = u16(extra, block);
                std::uint16_t const data_size = u16(extra, block + 2);
                if (id == ZIP64_EXTRA_ID) {
                    // 4 bytes of block header plus the 8-byte size.
                    if (extra.size() - block < 12)
                        return fail(std::string(NOT_A_ZIP));
                    size = u64(extra, block + 4);
                    // A ZIP64 value that is again 0xFFFFFFFF doesn't end the scan; a later block
                    // may still set the size.
                    if (size != 0xFFFFFFFF)
                        break;
                }
                block += 4 + std::size_t(data_size);
                // A block running past the extra field ends the scan, and the size stays as last
                // read.
                if (block > extra.size())
                    break;
            }
        }
        entries.push_back(PackageEntry{lossy_utf8(directory.substr(name_at, name_length)), size, crc});
        // The comment may run past the directory's end; the loop's own test then ends the walk.
        std::size_t const next = name_at + name_length + extra_length + comment_length;
        if (next > directory.size())
            break;
        at = next;
    }
    return entries;
}

} // namespace

// Ends only once the flag is set, looking at it every CANCEL_POLL; unless_cancelled races it
// against an operation and drops it if the operation ends first.
asio::awaitable<void> cancel_seen(std::shared_ptr<std::atomic<bool>> cancel) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!cancel->load()) {
        timer.expires_after(CANCEL_POLL);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Each pause is a timer on the executor of the coroutine that awaits it.
RequestPause real_request_pause() {
    return [](std::chrono::seconds pause) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, pause);
        co_await timer.async_wait(asio::use_awaitable);
    };
}

namespace {

// Gives the pause a value, since unless_cancelled stores the operation's result in a variable of
// type T and can't take void.
asio::awaitable<bool> pause_passed(RequestPause pause, std::chrono::seconds length) {
    auto waiting = pause(length);
    co_await std::move(waiting);
    co_return true;
}

// Transport errors, such as a refused connection or a broken read, are always retried.
AttemptFailure transport_failure(std::string text) {
    return AttemptFailure{UserError(std::move(text)), true};
}

} // namespace

asio::awaitable<Result<void>>
run_with_request_policy(BuildConnection const& connection,
                        std::function<asio::awaitable<AttemptResult>()> attempt) {
    // Holds the latest retryable error, which becomes the result once the fourth attempt fails.
    UserError last;
    for (unsigned number = 1; number <= MAX_ATTEMPTS; ++number) {
        if (connection.cancelled())
            co_return fail(std::string(CANCELLED));
        // attempt() is called again each round, so every attempt is a fresh coroutine.
        auto trying = attempt();
        AttemptResult result = co_await std::move(trying);
        if (result)
            co_return Result<void>();
        if (!result.error().retry)
            co_return unexpected(std::move(result.error().error));
        last = std::move(result.error().error);
        // There is no pause after the last attempt; a connection without a pause retries at once.
        if (number < MAX_ATTEMPTS && connection.pause) {
            // A cancel during the pause ends it at once; the test at the loop's top then says so.
            auto pausing = pause_passed(connection.pause, std::chrono::seconds(number));
            auto paused = unless_cancelled(connection, std::move(pausing));
            (void)co_await std::move(paused);
        }
    }
    co_return unexpected(std::move(last));
}

// 206 and every other status outside 400 to 599 pass; 503 fails with retry set, while 404 fails
// for good.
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
    // Example: start 100 and end 150 give "bytes=100-149" and expect 50 bytes.
    std::uint64_t const expected = end - start;
    std::string bytes;
    // The lambda captures by reference locals that live in this coroutine's frame, which lasts
    // until the policy finishes.
    auto const attempt = [&]() -> asio::awaitable<AttemptResult> {
        // A failed attempt may have appended part of a body, so each try starts from empty.
        bytes.clear();
        net::HttpRequest request{
            "GET", url, {{"Range", "bytes=" + std::to_string(start) + "-" + std::to_string(end - 1)}}, {}};
        request.lane = remote::lane(remote::Traffic::downloads);
        auto opening = net::open_async(*connection.http, std::move(request));
        auto opened = unless_cancelled(connection, std::move(opening));
        auto stream = co_await std::move(opened);
        // An empty optional means the cancel flag won the race; that is final, not retried.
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
            // Checked before appending, so bytes never grows past expected and the subtraction
            // can't wrap.
            if ((*chunk)->size() > expected - bytes.size())
                co_return unexpected(AttemptFailure{UserError(std::string(NO_RANGE)), false});
            bytes.append(**chunk);
        }
        // A body that ends early fails the same way as one that runs long.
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
    // The tail is 65633 bytes; a 70000-byte package gives tail_start 4367, while a smaller one is
    // read whole from 0.
    std::uint64_t const tail_start = size > PACKAGE_TAIL_LENGTH ? size - PACKAGE_TAIL_LENGTH : 0;
    auto fetching_tail = fetch(tail_start, size);
    auto fetched_tail = co_await std::move(fetching_tail);
    if (!fetched_tail)
        co_return unexpected(std::move(fetched_tail).error());
    std::string const tail = std::move(*fetched_tail);
    std::string_view const view(tail);
    if (view.size() < END_RECORD_LENGTH)
        co_return fail(std::string(NOT_A_ZIP));

    // The last signature that leaves room for a whole record wins; the comment's length is not checked.
    std::optional<std::size_t> found;
    // Walks back from the last start that leaves END_RECORD_LENGTH bytes; at-- > 0 makes 0 the
    // final position tried.
    for (std::size_t at = view.size() - END_RECORD_LENGTH + 1; at-- > 0;) {
        if (u32(view, at) == END_RECORD_SIGNATURE) {
            found = at;
            break;
        }
    }
    if (!found)
        co_return fail(std::string(NOT_A_ZIP));
    std::size_t const e = *found;
    // The end record holds the entry count at offset 10, the directory size at 12 and its offset
    // at 16; the count is only used to spot ZIP64.
    std::uint16_t const count = u16(view, e + 10);
    std::uint64_t directory_size = u32(view, e + 12);
    std::uint64_t directory_offset = u32(view, e + 16);

    bool const wants_zip64 =
        directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF || count == 0xFFFF;
    // The ZIP64 locator sits right before the end record; without it, the 32-bit values are used
    // as they are.
    if (wants_zip64 && e >= ZIP64_LOCATOR_LENGTH &&
        u32(view, e - ZIP64_LOCATOR_LENGTH) == ZIP64_LOCATOR_SIGNATURE) {
        // Offset 8 of the locator holds the absolute offset of the ZIP64 end record.
        std::uint64_t const record_offset = u64(view, e - ZIP64_LOCATOR_LENGTH + 8);
        std::string fetched;
        std::string_view record;
        // The record is taken from the tail when it lies wholly inside; otherwise it costs one
        // more fetch.
        if (record_offset >= tail_start && record_offset - tail_start <= view.size() &&
            view.size() - (record_offset - tail_start) >= ZIP64_END_RECORD_LENGTH) {
            record = view.substr(record_offset - tail_start, ZIP64_END_RECORD_LENGTH);
        } else {
            // A record said to lie past the package's end is damage, not a range to ask the server for.
            if (record_offset > size || size - record_offset < ZIP64_END_RECORD_LENGTH)
                co_return fail(std::string(NOT_A_ZIP));
            auto fetching = fetch(record_offset, record_offset + ZIP64_END_RECORD_LENGTH);
            auto got = co_await std::move(fetching);
            if (!got)
                co_return unexpected(std::move(got).error());
            fetched = std::move(*got);
            record = fetched;
        }
        if (u32(record, 0) != ZIP64_END_RECORD_SIGNATURE)
            co_return fail(std::string(NOT_A_ZIP));
        // The ZIP64 end record holds the directory size at offset 40 and its offset at 48.
        directory_size = u64(record, 40);
        directory_offset = u64(record, 48);
    }

    // Written as a subtraction so that a huge offset plus size can't overflow.
    if (directory_offset > size || directory_size > size - directory_offset)
        co_return fail(std::string(NOT_A_ZIP));
    // A real directory is a few hundred bytes an entry; one claiming more than the cap is never fetched.
    if (directory_size > MAX_PACKAGE_DIRECTORY_BYTES)
        co_return fail(std::string(NOT_A_ZIP));
    // A directory starting before the tail needs the third and last fetch; otherwise it is cut
    // from the tail.
    if (directory_offset < tail_start) {
        auto fetching = fetch(directory_offset, directory_offset + directory_size);
        auto directory = co_await std::move(fetching);
        if (!directory)
            co_return unexpected(std::move(directory).error());
        co_return walk_directory(*directory);
    }
    co_return walk_directory(view.substr(directory_offset - tail_start, directory_size));
}

} // namespace

// The fetcher keeps a reference to connection, so the connection must outlive the returned
// coroutine.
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
    // An exception thrown in the reader is rethrown here, so it leaves io.run() in the caller's
    // thread.
    asio::co_spawn(io, std::move(reading), [&out](std::exception_ptr error, auto result) {
        if (error)
            std::rethrow_exception(error);
        out.emplace(std::move(result));
    });
    io.run();
    // Every fetch completes without waiting, so the reader has finished and out is set once
    // io.run() returns.
    return std::move(*out);
}

} // namespace quorvel::played
