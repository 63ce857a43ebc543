#pragma once

// URLs as the web views and the site use them: parsed into parts, with schemes and host names in lower case.
// Pure; any thread.

#include "base/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

struct Url {
    std::string scheme;                 // lower case, without ":"
    std::string host;                   // lower case; empty for URLs without an authority (data:, about:, ...)
    std::optional<unsigned> port;       // only when the URL names one
    std::string path;                   // as written (still percent-encoded); "/" for an empty http(s) path
    std::optional<std::string> query;    // without "?"; present but empty for a lone "?"
    std::optional<std::string> fragment; // without "#"

    static Result<Url> parse(std::string_view text);
    std::string to_string() const;

    // scheme://host[:port], the origin pages see.
    std::string origin() const;
};

// "localhost", an IPv4 address in 127.0.0.0/8 written as four plain decimal numbers, or "[::1]": the hosts
// that plain http may reach, since nothing leaves the computer. A host as `Url` gives it (lower case, an IPv6
// address in brackets).
bool is_loopback_host(std::string_view host);

// Resolves a URL reference against a base URL, as a browser resolves a link.
Result<std::string> resolve_url(std::string_view base, std::string_view reference);

} // namespace quorvel
