#pragma once

// The origin of an http or https URL (scheme, host, port), for deciding where session cookies may go. Pure
// functions; any thread.

#include "base/url.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::remote {

struct Origin {
    std::string scheme; // "http" or "https"
    std::string host;   // lower case; an IPv6 address keeps its brackets
    std::uint16_t port = 0;

    bool operator==(Origin const&) const = default;
};

// The origin of an absolute "http" or "https" URL, with the scheme's default port when none is given. Nothing
// for every other URL, and for forms a careful reader would not trust: user information before the host,
// percent-escapes or other unusual characters in the host, a port that is not a plain number up to 65535.
std::optional<Origin> origin_of(std::string_view url);

// The test for a loopback host is shared with the updater (base/url.hpp).
using quorvel::is_loopback_host;

} // namespace quorvel::remote
