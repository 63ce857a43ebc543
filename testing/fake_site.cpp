/*
 * A loopback HTTP/1.1 test server, optionally over TLS, that runs Asio coroutines on two threads.
 * Tests register routes under a mutex: fixed bodies (a string, a generator or a file), exact-path
 * handlers, prefix handlers and folders. Each connection runs serve, which parses a request, logs
 * it, applies the delay and hold, builds a Plan with plan_for and sends it with write_answer.
 * Fault settings are counters, and each answer that takes one lowers it by one. Tests watch the
 * request log through wait_for_requests, and the stall and hold flags are polled every 5 ms.
 */
#include "testing/fake_site.hpp"

#include "runtime/asio.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace quorvel::testing {

using asio::ip::tcp;

namespace {

// ASCII only and independent of locale: bytes outside A–Z come back unchanged.
char lower_ascii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The size test comes first so std::equal never reads past the end of b.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower_ascii(x) == lower_ascii(y);
           });
}

// Returns a copy of the first matching header in order; later duplicates with the same name are
// never seen.
std::optional<std::string> find_header(FakeHeaders const& headers, std::string_view name) {
    for (auto const& [n, v] : headers)
        if (equals_ignoring_case(n, name))
            return v;
    return std::nullopt;
}

// Only the back also drops '\r', so a value cut just before a CRLF loses a stray carriage return.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Rejects empty text, signs, trailing characters ("12a") and values beyond 64 bits; from_chars
// reports those as an error or a short parse, and both become nullopt.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    std::uint64_t value = 0;
    if (text.empty())
        return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Unknown codes get the generic phrase "Status", so the status line stays well formed for any
// number a handler returns.
char const* phrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 416:
        return "Range Not Satisfiable";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// The lookup is case sensitive on the extension, so "a.HTML" is served as
// application/octet-stream.
std::string content_type_of(std::filesystem::path const& file) {
    static std::map<std::string, std::string> const TYPES{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".zip", "application/zip"},
        {".txt", "text/plain; charset=utf-8"},
    };
    auto it = TYPES.find(file.extension().string());
    return it == TYPES.end() ? "application/octet-stream" : it->second;
}

// A body that streams: bytes from `read(offset, out)`, `size` in all.
struct BodySource {
    std::uint64_t size = 0;
    std::function<bool(std::uint64_t, std::span<char>)> read; // false when the bytes cannot be had
};

// The shared pointer keeps the text alive across Plan copies. The reader does no bounds check and
// relies on write_answer asking only for bytes within size.
BodySource source_of_string(std::shared_ptr<std::string const> text) {
    return {text->size(), [text](std::uint64_t offset, std::span<char> out) {
                std::copy_n(text->data() + offset, out.size(), out.data());
                return true;
            }};
}

// Whatever the generator writes is taken as is, so this source never reports failure.
BodySource source_of_generator(std::uint64_t size, BodyGenerator generator) {
    return {size, [generator = std::move(generator)](std::uint64_t offset, std::span<char> out) {
                generator(offset, out);
                return true;
            }};
}

// All readers of one route share a stream, and connections on the two io threads may read it at
// once. The mutex keeps each seek and read together. A short read, such as from a file that
// shrank, returns false.
BodySource source_of_file(std::filesystem::path const& file, std::uint64_t size) {
    auto stream = std::make_shared<std::ifstream>(file, std::ios::binary);
    auto mutex = std::make_shared<std::mutex>();
    return {size, [stream, mutex](std::uint64_t offset, std::span<char> out) {
                std::lock_guard lock(*mutex);
                stream->seekg(static_cast<std::streamoff>(offset));
                stream->read(out.data(), static_cast<std::streamsize>(out.size()));
                return static_cast<std::size_t>(stream->gcount()) == out.size();
            }};
}

struct StaticRoute {
    BodySource source;
    FakeHeaders headers;
    std::optional<std::string> etag;
    std::uint64_t pace = 0; // body bytes a second; 0: as fast as the connection takes them
};

// Each fault is a value plus a remaining count; while the count is above zero, the next answers
// take the value and lower the count.
struct Faults {
    int status = 0;
    int status_count = 0;
    std::uint64_t drop_bytes = 0;
    int drop_count = 0;
    std::int64_t length_delta = 0;
    int length_count = 0;
};

// What one answer will do, decided before it is written.
struct Plan {
    int status = 200;
    FakeHeaders headers;
    BodySource body;
    std::uint64_t first = 0; // offset of the first body byte in the source
    std::uint64_t length = 0;
    bool send_body = true;
    std::optional<std::uint64_t> drop_after;
    std::optional<std::int64_t> length_delta;
    bool declared_length_given = false;
    bool without_length = false;
    bool chunked = false;
    std::uint64_t pace = 0;
};

// 1xx, 204 and 304 answers carry no body, so write_answer sends neither bytes nor a length for
// them.
bool status_has_body(int status) {
    return !(status < 200 || status == 204 || status == 304);
}

} // namespace

std::optional<std::string> FakeRequest::header(std::string_view name) const {
    return find_header(headers, name);
}

// Each byte depends only on its absolute offset, so any slice can be checked alone. Offset 0 gives
// 0, offset 1 gives 7, and offset 251 gives (1757 + 1) & 0xFF = 222.
std::string pattern_bytes(std::uint64_t offset, std::size_t length) {
    std::string out(length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        std::uint64_t at = offset + i;
        out[i] = static_cast<char>((at * 7 + at / 251) & 0xFF);
    }
    return out;
}

// Uses the same formula as pattern_bytes, so a test can compare a ranged or truncated download
// against pattern_bytes(first, n).
BodyGenerator pattern_body() {
    return [](std::uint64_t offset, std::span<char> out) {
        for (std::size_t i = 0; i < out.size(); ++i) {
            std::uint64_t at = offset + i;
            out[i] = static_cast<char>((at * 7 + at / 251) & 0xFF);
        }
    };
}

// Two threads run `io`, so connections are served at once. `mutex` guards the route maps, the log,
// the faults, the flags and the delay, and `logged` is signalled after each logged request.
struct FakeSite::Impl : std::enable_shared_from_this<FakeSite::Impl> {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::vector<std::thread> threads;
    std::uint16_t port = 0;
    std::atomic<std::uint64_t> connections{0};
    std::optional<asio::ssl::context> tls;

    mutable std::mutex mutex;
    mutable std::condition_variable logged;
    std::map<std::string, StaticRoute> statics;
    std::map<std::string, FakeHandler> handlers;
    std::map<std::string, FakeHandler> prefixes;
    std::map<std::string, std::filesystem::path> folders;
    std::vector<FakeRequest> log;
    Faults faults;
    bool stalled = false;
    bool held = false;
    std::chrono::milliseconds delay{0};

    // The longest prefix route, handler or folder, that matches `path`.
    std::string longest_prefix_locked(std::string const& path) const {
        // Checks both maps, so prefixes ("/api") and folders ("/api/static") compete by length:
        // "/api/static/a.js" picks the folder. When the same key is in both maps, plan_for looks
        // up prefixes first, so the handler wins. With no match the result is "\x01", which is
        // then looked up in both maps.
        std::string best;
        bool found = false;
        auto consider = [&](std::string const& prefix) {
            if (path.starts_with(prefix) && (!found || prefix.size() > best.size())) {
                best = prefix;
                found = true;
            }
        };
        for (auto const& entry : prefixes)
            consider(entry.first);
        for (auto const& entry : folders)
            consider(entry.first);
        return found ? best : std::string("\x01");
    }

    // The route's headers are copied, then ETag and Accept-Ranges are appended. Any method other
    // than GET or HEAD gets a bare 405 with no body.
    Plan answer_static(FakeRequest const& request, StaticRoute const& route) {
        Plan plan;
        plan.body = route.source;
        plan.headers = route.headers;
        plan.pace = route.pace;
        if (route.etag)
            plan.headers.emplace_back("ETag", *route.etag);
        plan.headers.emplace_back("Accept-Ranges", "bytes");
        std::uint64_t const size = route.source.size;
        plan.length = size;
        if (request.method != "GET" && request.method != "HEAD") {
            plan = Plan{};
            plan.status = 405;
            return plan;
        }
        // If-Range drops the Range unless the route has an ETag equal to it byte for byte. A date
        // in If-Range therefore always gets the full body.
        auto range = request.header("Range");
        if (auto if_range = request.header("If-Range");
            range && if_range && (!route.etag || *if_range != *route.etag))
            range.reset();
        // Only a single range is honoured. A list with commas, or a value not starting with
        // "bytes=", falls through to a full 200 answer.
        if (range && range->starts_with("bytes=") && range->find(',') == std::string::npos) {
            std::string_view ranges = std::string_view(*range).substr(6);
            auto dash = ranges.find('-');
            if (dash != std::string_view::npos) {
                auto a = parse_number(trim(ranges.substr(0, dash)));
                auto b = parse_number(trim(ranges.substr(dash + 1)));
                std::optional<std::pair<std::uint64_t, std::uint64_t>> bounds; // inclusive
                bool valid = true;
                // For size 1000: "100-199" gives 100..199, "990-5000" is clamped to 990..999,
                // "-300" gives 700..999 and "-5000" gives 0..999. "1000-" and "-0" are valid but
                // match nothing, so the answer is 416. "200-100" and "x-5" are invalid and get a
                // full 200.
                if (a && (!b || *b >= *a)) {
                    if (*a < size)
                        bounds = std::pair{*a, std::min(b.value_or(size - 1), size - 1)};
                } else if (!a && b && dash == 0) {
                    if (*b > 0 && size > 0)
                        bounds = std::pair{size - std::min(*b, size), size - 1};
                } else {
                    valid = false;
                }
                // The 416 plan has no body source and length 0; it says only the full size in
                // Content-Range.
                if (valid && !bounds) {
                    Plan refused;
                    refused.status = 416;
                    refused.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
                    return refused;
                }
                if (bounds) {
                    plan.status = 206;
                    plan.first = bounds->first;
                    plan.length = bounds->second - bounds->first + 1;
                    plan.headers.emplace_back("Content-Range", "bytes " + std::to_string(bounds->first) +
                                                                   "-" + std::to_string(bounds->second) +
                                                                   "/" + std::to_string(size));
                }
            }
        }
        return plan;
    }

    // The order decides the winner: a status override beats every route, then an exact static
    // route, then an exact handler, then the longest prefix or folder. A folder with no matching
    // file falls through to 404.
    Plan plan_for(FakeRequest const& request) {
        Plan plan;
        std::optional<FakeHandler> handler;
        {
            std::lock_guard lock(mutex);
            // The overriding answer has only the status and no body, whatever the path.
            if (faults.status_count > 0) {
                --faults.status_count;
                plan.status = faults.status;
                return finish_plan_locked(plan);
            }
            if (auto it = statics.find(request.path); it != statics.end()) {
                plan = answer_static(request, it->second);
                return finish_plan_locked(plan);
            }
            if (auto it = handlers.find(request.path); it != handlers.end()) {
                handler = it->second;
            } else {
                auto prefix = longest_prefix_locked(request.path);
                if (auto p = prefixes.find(prefix); p != prefixes.end()) {
                    handler = p->second;
                } else if (auto f = folders.find(prefix); f != folders.end()) {
                    if (auto route = folder_file(f->second, request.path.substr(prefix.size()))) {
                        plan = answer_static(request, *route);
                        return finish_plan_locked(plan);
                    }
                }
            }
        }
        // The handler is called after the lock is released. The mutex is not recursive, so this
        // lets a handler call FakeSite methods, and a slow handler does not hold up other
        // connections. It works on a copy, so the route may change while it runs.
        if (!handler) {
            plan.status = 404;
            auto text = std::make_shared<std::string const>("Not Found");
            plan.body = source_of_string(text);
            plan.length = text->size();
            plan.headers.emplace_back("Content-Type", "text/plain");
        } else {
            FakeResponse response = (*handler)(request);
            plan.status = response.status;
            plan.headers = std::move(response.headers);
            if (response.generator) {
                plan.body = source_of_generator(response.generated_size, std::move(response.generator));
            } else {
                plan.body = source_of_string(std::make_shared<std::string const>(std::move(response.body)));
            }
            plan.length = plan.body.size;
            // When the handler sets its own Content-Length, write_answer adds none and closes the
            // connection after the answer.
            plan.declared_length_given = find_header(plan.headers, "Content-Length").has_value();
            plan.without_length = response.without_length;
            plan.chunked = response.chunked;
            plan.drop_after = response.drop_after;
        }
        // Faults are taken under the lock again, because the handler ran unlocked.
        std::lock_guard lock(mutex);
        return finish_plan_locked(plan);
    }

    // The caller must hold `mutex`. Each call takes at most one drop and one length fault, which
    // also apply to 404, 405 and overridden answers.
    Plan& finish_plan_locked(Plan& plan) {
        if (faults.drop_count > 0) {
            --faults.drop_count;
            plan.drop_after = faults.drop_bytes;
        }
        if (faults.length_count > 0) {
            --faults.length_count;
            plan.length_delta = faults.length_delta;
        }
        return plan;
    }

    // The file a folder route serves for `rest` (the path after its prefix), as a static route.
    static std::optional<StaticRoute> folder_file(std::filesystem::path const& folder, std::string rest) {
        if (rest.empty() || rest.ends_with("/"))
            rest += "index.html";
        if (rest.starts_with("/"))
            return std::nullopt;
        std::filesystem::path relative(rest);
        for (auto const& part : relative)
            if (part == ".." || part == ".")
                return std::nullopt;
        // The ETag joins the size and the write time, so it changes when the file is rewritten.
        // `ec` is tested once, after the last call.
        std::error_code ec;
        auto file = folder / relative;
        if (!std::filesystem::is_regular_file(file, ec))
            return std::nullopt;
        auto size = std::filesystem::file_size(file, ec);
        auto modified =
            static_cast<std::uint64_t>(std::filesystem::last_write_time(file, ec).time_since_epoch().count());
        if (ec)
            return std::nullopt;
        return StaticRoute{source_of_file(file, size),
                           {{"Content-Type", content_type_of(file)}},
                           "\"" + std::to_string(size) + "-" + std::to_string(modified) + "\""};
    }

    asio::awaitable<void> wait_while_stalled() { return wait_while(stalled); }

    // Polls the flag every 5 ms without blocking an io thread. A release takes effect within about
    // one tick. `flag` must be a member read under `mutex`.
    asio::awaitable<void> wait_while(bool const& flag) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (!flag)
                    co_return;
            }
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }

    // Writes one answer; false when the connection must close afterwards.
    template <class Stream>
    asio::awaitable<bool> write_answer(Stream& socket, FakeRequest const& request, Plan plan) {
        bool keep = true;
        std::string head = "HTTP/1.1 " + std::to_string(plan.status) + " " + phrase(plan.status) + "\r\n";
        for (auto const& [name, value] : plan.headers)
            head += name + ": " + value + "\r\n";
        bool const has_body = status_has_body(plan.status);
        if (!has_body)
            plan.length = 0;
        bool const chunked = has_body && plan.chunked && request.method != "HEAD";
        if (chunked)
            head += "Transfer-Encoding: chunked\r\n";
        // Length 100 with delta -10 declares "90", and delta -200 declares "0". The connection
        // closes after any answer whose length was skewed, set by the handler or left out, so the
        // client can find the end by the close.
        if (has_body && !plan.declared_length_given && !plan.without_length && !chunked) {
            std::int64_t declared = static_cast<std::int64_t>(plan.length) + plan.length_delta.value_or(0);
            head += "Content-Length: " + std::to_string(std::max<std::int64_t>(declared, 0)) + "\r\n";
        }
        if (plan.length_delta || plan.declared_length_given || plan.without_length)
            keep = false;
        if (!keep)
            head += "Connection: close\r\n";
        head += "\r\n";
        co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
        // HEAD stops after the head but still declares the full body length. An empty body also
        // ends here.
        if (request.method == "HEAD" || (plan.length == 0 && !chunked))
            co_return keep;
        // The stall is applied after the head is sent, so a client sees the headers and then waits
        // for the body.
        co_await wait_while_stalled();
        std::uint64_t to_send = plan.length;
        // Length 1000 with drop_after 300 sends 300 bytes and then closes. A drop at or beyond the
        // length changes nothing.
        if (plan.drop_after && *plan.drop_after < to_send) {
            to_send = *plan.drop_after;
            keep = false;
        }
        // A paced body goes out a tenth of its rate every tenth of a second.
        std::uint64_t const piece = plan.pace > 0 ? std::max<std::uint64_t>(1, plan.pace / 10) : 256 * 1024;
        // With pace 1000, each piece is 100 bytes and a pause of 100 ms follows. With pace 5 the
        // piece is 1 byte, and pieces never exceed 256 KiB.
        std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(piece, 256 * 1024)));
        asio::steady_timer pause(co_await asio::this_coro::executor);
        std::uint64_t sent = 0;
        while (sent < to_send) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), to_send - sent));
            // When the source cannot supply the bytes, the connection closes with the body
            // unfinished.
            if (!plan.body.read(plan.first + sent, std::span<char>(buffer.data(), n)))
                co_return false;
            if (chunked) {
                char size_line[32];
                // The chunk size is in hex: 256 bytes give "100\r\n".
                int const written = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
                co_await asio::async_write(socket, asio::buffer(size_line, static_cast<std::size_t>(written)),
                                           asio::use_awaitable);
            }
            co_await asio::async_write(socket, asio::buffer(buffer.data(), n), asio::use_awaitable);
            if (chunked)
                co_await asio::async_write(socket, asio::buffer("\r\n", 2), asio::use_awaitable);
            sent += n;
            // There is no pause after the last piece, so the answer ends without waiting.
            if (plan.pace > 0 && sent < to_send) {
                pause.expires_after(std::chrono::milliseconds(100));
                co_await pause.async_wait(asio::use_awaitable);
            }
        }
        // A truncated body closes before the terminating chunk, so a chunked reader sees it as
        // incomplete.
        if (plan.drop_after && !keep)
            co_return false;
        if (chunked)
            co_await asio::async_write(socket, asio::buffer("0\r\n\r\n", 5), asio::use_awaitable);
        co_return keep;
    }

    // `pending` keeps bytes read past the head, so a body or pipelined request already received is
    // not lost. A head over 1 MiB, a read error or a peer that went away throws into the catch.
    template <class Stream> asio::awaitable<void> serve(Stream& socket, std::uint64_t connection) {
        std::string pending;
        try {
            for (;;) {
                std::size_t end = co_await asio::async_read_until(
                    socket, asio::dynamic_buffer(pending, 1 << 20), "\r\n\r\n", asio::use_awaitable);
                std::string_view head(pending.data(), end);
                FakeRequest request;
                request.connection = connection;
                auto line_end = head.find("\r\n");
                std::string_view line = head.substr(0, line_end);
                auto s1 = line.find(' ');
                auto s2 = line.find(' ', s1 + 1);
                // A request line without two spaces ends the connection with no answer.
                if (s1 == std::string_view::npos || s2 == std::string_view::npos)
                    co_return;
                request.method = std::string(line.substr(0, s1));
                request.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
                bool const http10 = line.substr(s2 + 1) == "HTTP/1.0";
                auto q = request.target.find('?');
                request.path = request.target.substr(0, q);
                if (q != std::string::npos)
                    request.query = request.target.substr(q + 1);
                std::size_t at = line_end + 2;
                // Header lines end at the first empty line; lines with no colon are skipped.
                while (at + 2 <= head.size()) {
                    auto next = head.find("\r\n", at);
                    if (next == std::string_view::npos || next == at)
                        break;
                    std::string_view h = head.substr(at, next - at);
                    auto colon = h.find(':');
                    if (colon != std::string_view::npos)
                        request.headers.emplace_back(std::string(h.substr(0, colon)),
                                                     std::string(trim(h.substr(colon + 1))));
                    at = next + 2;
                }
                pending.erase(0, end);
                // The body is read only by Content-Length: a missing or unparsable value means no
                // body, and chunked request bodies are not decoded.
                std::uint64_t body_length = 0;
                if (auto cl = request.header("Content-Length"))
                    body_length = parse_number(*cl).value_or(0);
                if (pending.size() < body_length)
                    co_await asio::async_read(socket, asio::dynamic_buffer(pending),
                                              asio::transfer_exactly(body_length - pending.size()),
                                              asio::use_awaitable);
                request.body = pending.substr(0, body_length);
                pending.erase(0, body_length);

                std::chrono::milliseconds wait;
                {
                    // The request is logged before the delay and the hold, so a test can see it
                    // arrive while its answer is still held back.
                    std::lock_guard lock(mutex);
                    log.push_back(request);
                    wait = delay;
                }
                logged.notify_all();
                if (wait.count() > 0) {
                    asio::steady_timer timer(socket.get_executor(), wait);
                    co_await timer.async_wait(asio::use_awaitable);
                }
                co_await wait_while(held);
                Plan plan = plan_for(request);
                bool keep = co_await write_answer(socket, request, std::move(plan));
                // "Connection: close" ends keep-alive. HTTP/1.0 keeps the connection only on an
                // explicit keep-alive.
                auto connection_header = request.header("Connection");
                if (connection_header && equals_ignoring_case(*connection_header, "close"))
                    keep = false;
                if (http10 && !(connection_header && equals_ignoring_case(*connection_header, "keep-alive")))
                    keep = false;
                if (!keep)
                    break;
            }
        } catch (std::exception const&) {
            // The peer went away or sent something unreadable: this connection ends.
        }
        // Shutdown and close errors are ignored, because the peer may already have gone.
        asio::error_code ignored;
        socket.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
        socket.lowest_layer().close(ignored);
    }

    asio::awaitable<void> serve_plain(tcp::socket socket, std::uint64_t connection) {
        co_await serve(socket, connection);
    }

    // as_tuple turns a failed handshake into an error code instead of an exception; the socket is
    // then closed without serving.
    asio::awaitable<void> serve_tls(tcp::socket socket, std::uint64_t connection) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                    asio::experimental::as_tuple(asio::use_awaitable));
        if (!ec)
            co_await serve(stream, connection);
        asio::error_code ignored;
        stream.lowest_layer().close(ignored);
    }

    // Stops only when accept is aborted or the acceptor is closed; other accept errors are
    // retried. Each connection runs as its own detached coroutine, numbered from 1.
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] =
                co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
            if (ec) {
                if (ec == asio::error::operation_aborted || !acceptor.is_open())
                    co_return;
                continue;
            }
            socket.set_option(tcp::no_delay(true), ec);
            // Asio accepts without close-on-exec: a program started meanwhile (a web process of a test's
            // window) would keep the connection open after the site is gone.
            ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
            auto number = ++connections;
            if (tls)
                asio::co_spawn(io, serve_tls(std::move(socket), number), asio::detached);
            else
                asio::co_spawn(io, serve_plain(std::move(socket), number), asio::detached);
        }
    }
};

FakeSite::FakeSite() : FakeSite(Options{}) {}

FakeSite::FakeSite(std::uint16_t port) : FakeSite(Options{port, {}}) {}

// The TLS context is loaded from the PEM buffers before listening. The server binds to loopback
// only, and port 0 lets the system choose, with the real port read back. Both threads start last,
// after accept_loop is queued. They hold a raw Impl pointer, which stays valid because the
// destructor joins them.
FakeSite::FakeSite(Options options) : m_impl(std::make_shared<Impl>()) {
    if (options.tls) {
        m_impl->tls.emplace(asio::ssl::context::tls_server);
        m_impl->tls->use_certificate_chain(
            asio::buffer(options.tls->certificate_pem.data(), options.tls->certificate_pem.size()));
        m_impl->tls->use_private_key(asio::buffer(options.tls->key_pem.data(), options.tls->key_pem.size()),
                                     asio::ssl::context::pem);
    }
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options.port);
    m_impl->acceptor.open(endpoint.protocol());
    ::fcntl(m_impl->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    m_impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
    m_impl->acceptor.bind(endpoint);
    m_impl->acceptor.listen();
    m_impl->port = m_impl->acceptor.local_endpoint().port();
    asio::co_spawn(m_impl->io, m_impl->accept_loop(), asio::detached);
    for (int i = 0; i < 2; ++i)
        m_impl->threads.emplace_back([impl = m_impl.get()] { impl->io.run(); });
}

// Clears the stall flag, stops `io` so both run() calls return, and joins the threads before Impl
// can be destroyed.
FakeSite::~FakeSite() {
    release_bodies();
    m_impl->io.stop();
    for (auto& t : m_impl->threads)
        t.join();
}

std::uint16_t FakeSite::port() const {
    return m_impl->port;
}
std::string FakeSite::url() const {
    return (m_impl->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(m_impl->port);
}

// Replaces any static route at that path, which also resets its pace to 0.
void FakeSite::add_static(std::string path, std::string body, FakeHeaders headers,
                          std::optional<std::string> etag) {
    auto text = std::make_shared<std::string const>(std::move(body));
    std::lock_guard lock(m_impl->mutex);
    m_impl->statics[std::move(path)] =
        StaticRoute{source_of_string(text), std::move(headers), std::move(etag)};
}

void FakeSite::add_generated(std::string path, std::uint64_t size, BodyGenerator generator,
                             FakeHeaders headers, std::optional<std::string> etag) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->statics[std::move(path)] =
        StaticRoute{source_of_generator(size, std::move(generator)), std::move(headers), std::move(etag)};
}

// The size is read once, at registration. A missing file is served as an empty 200, and growth
// after this is not seen.
void FakeSite::add_file(std::string path, std::filesystem::path file, FakeHeaders headers,
                        std::optional<std::string> etag) {
    std::error_code ec;
    auto size = std::filesystem::file_size(file, ec);
    if (ec)
        size = 0;
    std::lock_guard lock(m_impl->mutex);
    m_impl->statics[std::move(path)] =
        StaticRoute{source_of_file(file, size), std::move(headers), std::move(etag)};
}

// A static route at the same path is checked first and wins over this handler.
void FakeSite::add_handler(std::string path, FakeHandler handler) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->handlers[std::move(path)] = std::move(handler);
}

void FakeSite::add_prefix_handler(std::string prefix, FakeHandler handler) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->prefixes[std::move(prefix)] = std::move(handler);
}

void FakeSite::add_folder(std::string prefix, std::filesystem::path folder) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->folders[std::move(prefix)] = std::move(folder);
}

// Removes the key from all four maps.
void FakeSite::remove_route(std::string const& path) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->statics.erase(path);
    m_impl->handlers.erase(path);
    m_impl->prefixes.erase(path);
    m_impl->folders.erase(path);
}

// Affects only routes added with add_static, add_generated or add_file; an unknown path or a
// folder file is ignored without notice.
void FakeSite::pace(std::string const& path, std::uint64_t bytes_per_second) {
    std::lock_guard lock(m_impl->mutex);
    if (auto it = m_impl->statics.find(path); it != m_impl->statics.end())
        it->second.pace = bytes_per_second;
}

void FakeSite::set_etag(std::string const& path, std::optional<std::string> etag) {
    std::lock_guard lock(m_impl->mutex);
    if (auto it = m_impl->statics.find(path); it != m_impl->statics.end())
        it->second.etag = std::move(etag);
}

std::vector<FakeRequest> FakeSite::requests() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->log;
}

std::size_t FakeSite::request_count() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->log.size();
}

void FakeSite::clear_requests() {
    std::lock_guard lock(m_impl->mutex);
    m_impl->log.clear();
}

// Counts every logged request, including earlier ones, so call clear_requests first to wait for
// new ones. Returns false on timeout.
bool FakeSite::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_impl->mutex);
    return m_impl->logged.wait_for(lock, timeout, [&] { return m_impl->log.size() >= count; });
}

std::uint64_t FakeSite::connections_accepted() const {
    return m_impl->connections.load();
}

// The next `count` answers get `status`. A new call replaces the remaining count, and a count of 0
// or less turns it off.
void FakeSite::override_status(int status, int count) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->faults.status = status;
    m_impl->faults.status_count = count;
}

void FakeSite::drop_after(std::uint64_t bytes, int count) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->faults.drop_bytes = bytes;
    m_impl->faults.drop_count = count;
}

void FakeSite::misdeclare_length(std::int64_t delta, int count) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->faults.length_delta = delta;
    m_impl->faults.length_count = count;
}

// Answers whose body is already being sent are not paused; later ones still send their headers
// first.
void FakeSite::stall_bodies() {
    std::lock_guard lock(m_impl->mutex);
    m_impl->stalled = true;
}

void FakeSite::release_bodies() {
    std::lock_guard lock(m_impl->mutex);
    m_impl->stalled = false;
}

// Requests are still logged. Answers are planned only after release, so route changes made while
// held are used.
void FakeSite::hold_answers() {
    std::lock_guard lock(m_impl->mutex);
    m_impl->held = true;
}

void FakeSite::release_answers() {
    std::lock_guard lock(m_impl->mutex);
    m_impl->held = false;
}

// Applied to each request after it is logged and before the hold check.
void FakeSite::set_answer_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->delay = delay;
}

} // namespace quorvel::testing
