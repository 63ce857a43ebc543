#pragma once

// The values the HTTP client takes and gives: requests, answer heads and whole answers, and the three ways a
// request can fail. Plain values; usable on any thread.

#include "base/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request as the caller wants it on the wire: the method by name, the headers in order and exactly as
// given. The client adds only the Host line, the user agent, the cookie store's Cookie header and the body's
// length.
// Whether a request takes part in the client's cookie store.
enum class CookieUse {
    store, // the store's Cookie header goes out, and the answer's Set-Cookie values go to the store
    none,  // no Cookie header goes out, and the answer's Set-Cookie values reach no store
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HeaderList headers;
    std::string body;
    CookieUse cookies = CookieUse::store;
    // A transfer that brings fewer than `low_speed_bytes` a second for `low_speed_time` fails (BrokeOff, or
    // NoAnswer before the head); zero in either means no such limit.
    std::uint32_t low_speed_bytes = 0;
    std::chrono::seconds low_speed_time{0};
    // Which of the client's shares of connections the request waits for (`HttpClient::Options`).
    std::size_t lane = 0;
};

// The status line and headers of an answer. `reason` is the standard phrase for `status` (empty when the
// status has none), never the server's own text; `headers` keep the server's order and spelling.
struct HttpHead {
    int status = 0;
    std::string reason;
    HeaderList headers;
    // An HTTP/1 answer whose body has neither a Content-Length nor chunks: it ends where the connection
    // closes, so a body cut short there can't be told from a whole one.
    bool framed_by_close = false;

    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;
    std::vector<std::string_view> header_values(std::string_view name) const;
    // The declared Content-Length, when the answer has one that is a plain decimal number.
    std::optional<std::uint64_t> content_length() const;
    // The ETag header, unchanged (quotes and a weak prefix included).
    std::optional<std::string> etag() const;
    // "404 Not Found", or "599 <unknown status code>" for a status without a standard phrase.
    std::string status_text() const;
};

struct HttpResponse : HttpHead {
    std::string body;
};

enum class HttpFailure {
    NoAnswer,  // no head arrived: could not resolve, connect, speak TLS, or the request could not be sent
    BrokeOff,  // the head arrived, then the body ended early or the connection failed
    Cancelled, // the caller cancelled the request, or a handler asked to stop
};

// A failed request: its kind, and the client's own description ("Couldn't connect to server").
struct HttpError {
    HttpFailure kind = HttpFailure::NoAnswer;
    std::string message;

    bool operator==(HttpError const&) const = default;
    // Lets a failed request travel as a plain Result error where its kind no longer matters.
    operator UserError() const { return UserError(message); }
};

template <class T> using HttpResult = Expected<T, HttpError>;

// The standard reason phrase of a status, or an empty view when it has none.
std::string_view reason_phrase(int status);

// Whether a method name can go on the wire: a non-empty token of visible ASCII without separators.
bool is_valid_method(std::string_view method);

// Whether a header value can go on the wire: no byte below 0x20 other than TAB, and no 0x7F.
bool is_valid_header_value(std::string_view value);

} // namespace quorvel::net
