/*
 * Finds headers of an answer head by name without regard to ASCII case, reads its Content-Length
 * and ETag, names the standard status codes, and checks whether a method or header value may go on
 * the wire. The header lookups, and through them the Content-Length and ETag readers, share one
 * comparison that folds only A to Z. The status text builds on the reason phrase table. Every
 * function here is a pure computation over its arguments or the head's fields and keeps no state.
 */
#include "net/http_types.hpp"

#include <charconv>

namespace quorvel::net {

namespace {
// Bytes outside A to Z, non-ASCII included, must match exactly; the size check first keeps the
// loop from indexing past the shorter view.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}
} // namespace

// The view points into the stored value, so it lasts only as long as this head's headers stay
// unchanged; with duplicate names, the earliest in server order wins.
std::optional<std::string_view> HttpHead::header(std::string_view name) const {
    for (auto const& [n, v] : headers)
        if (equals_ignoring_case(n, name))
            return std::string_view(v);
    return std::nullopt;
}

// All matches in server order, or an empty vector when none match; each view points into
// `headers`.
std::vector<std::string_view> HttpHead::header_values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (auto const& [n, v] : headers)
        if (equals_ignoring_case(n, name))
            out.emplace_back(v);
    return out;
}

// An empty value is rejected before parsing.
std::optional<std::uint64_t> HttpHead::content_length() const {
    auto text = header("Content-Length");
    if (!text || text->empty())
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    // from_chars accepts no sign or spaces, and the end check rejects trailing text: "12" gives
    // 12, while "12 ", "+12" or "12abc" give nothing, as does a value beyond the uint64 range.
    if (ec != std::errc() || end != text->data() + text->size())
        return std::nullopt;
    return value;
}

// Copied into an owned string, so the result outlives the head.
std::optional<std::string> HttpHead::etag() const {
    auto value = header("ETag");
    if (!value)
        return std::nullopt;
    return std::string(*value);
}

// 404 gives "404 Not Found"; 599, absent from the table, gives "599 <unknown status code>".
std::string HttpHead::status_text() const {
    auto phrase = reason_phrase(status);
    return std::to_string(status) + " " + std::string(phrase.empty() ? "<unknown status code>" : phrase);
}

// Each view points at a string literal and stays valid for the whole program; a code not listed,
// such as 306, gives an empty view.
std::string_view reason_phrase(int status) {
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 102:
        return "Processing";
    case 103:
        return "Early Hints";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non-Authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 207:
        return "Multi-Status";
    case 208:
        return "Already Reported";
    case 226:
        return "IM Used";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 305:
        return "Use Proxy";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 418:
        return "I'm a teapot";
    case 421:
        return "Misdirected Request";
    case 422:
        return "Unprocessable Entity";
    case 423:
        return "Locked";
    case 424:
        return "Failed Dependency";
    case 425:
        return "Too Early";
    case 426:
        return "Upgrade Required";
    case 428:
        return "Precondition Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 451:
        return "Unavailable For Legal Reasons";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    case 506:
        return "Variant Also Negotiates";
    case 507:
        return "Insufficient Storage";
    case 508:
        return "Loop Detected";
    case 510:
        return "Not Extended";
    case 511:
        return "Network Authentication Required";
    default:
        return {};
    }
}

bool is_valid_method(std::string_view method) {
    if (method.empty())
        return false;
    // Space and tab are also rejected by the range test below.
    constexpr std::string_view SEPARATORS = "()<>@,;:\\\"/[]?={} \t";
    for (char c : method) {
        // The cast to unsigned makes bytes of 0x80 and above compare as large values, so they fail
        // the range test instead of passing as negative chars.
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || SEPARATORS.find(c) != std::string_view::npos)
            return false;
    }
    return true;
}

// An empty value passes, and bytes of 0x80 and above pass; CR and LF fail, so a value cannot break
// the header line.
bool is_valid_header_value(std::string_view value) {
    for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7F)
            return false;
    }
    return true;
}

} // namespace quorvel::net
