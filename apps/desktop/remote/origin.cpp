/*
 * Reads the origin of an http or https URL by hand. The scheme is lower-cased and checked, and the
 * authority runs up to the first "/", "?" or "#". A bracketed IPv6 address or a plain host name is
 * then split from an optional port, and a missing port takes the scheme's default. Any character
 * outside a narrow set refuses the whole URL instead of reading it some other way.
 */
#include "apps/desktop/remote/origin.hpp"

#include "base/text.hpp"

#include <charconv>

namespace quorvel::remote {

namespace {

// Only lower case, because the host is lower-cased before it is checked; "@", "%", "_" and "\\"
// are outside the set, which refuses user information, escapes and backslashes.
bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// Hex digits, colons and dots (for an embedded IPv4 tail); a "%" zone is refused.
bool is_ipv6_char(char c) {
    return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

// At most five digits, so `from_chars` cannot overflow `unsigned` before the check against `max`;
// it takes no sign or space, so "+443" fails, and "65536" fails the check against `max`.
std::optional<unsigned> plain_number(std::string_view digits, unsigned max) {
    if (digits.empty() || digits.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || value > max)
        return std::nullopt;
    return value;
}

} // namespace

std::optional<Origin> origin_of(std::string_view url) {
    // The first colon ends the scheme; "https:host" has one but lacks the "//" checked below.
    std::size_t colon = url.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    Origin origin;
    origin.scheme = to_lower_ascii(url.substr(0, colon));
    if (origin.scheme != "http" && origin.scheme != "https")
        return std::nullopt;
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//"))
        return std::nullopt;
    rest.remove_prefix(2);
    // With no "/", "?" or "#", `find_first_of` gives npos and the rest is the whole authority;
    // "user@host" stays in it and fails the character test.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    std::string host = to_lower_ascii(authority);

    std::string_view port_text;
    if (host.starts_with("[")) {
        std::size_t close = host.find(']');
        // `close == 1` is the empty "[]".
        if (close == std::string::npos || close == 1)
            return std::nullopt;
        for (std::size_t i = 1; i < close; ++i)
            if (!is_ipv6_char(host[i]))
                return std::nullopt;
        // After "]" comes either nothing or ":" and a port, so "[::1]x" is refused.
        std::string_view after = std::string_view(host).substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return std::nullopt;
            port_text = after.substr(1);
            if (port_text.empty())
                return std::nullopt;
        }
        origin.port = 0;
        // The host keeps its brackets: "[::1]:9000" gives "[::1]".
        origin.host = host.substr(0, close + 1);
    } else {
        // The first colon splits the name from the port; a second colon lands in the port text,
        // which `plain_number` then refuses.
        std::size_t port_colon = host.find(':');
        std::string name = host.substr(0, port_colon);
        if (name.empty())
            return std::nullopt;
        // This also refuses "user@host" and "%"-escapes, which other readers of the URL may take differently.
        for (char c : name)
            if (!is_host_char(c))
                return std::nullopt;
        if (port_colon != std::string::npos) {
            port_text = std::string_view(host).substr(port_colon + 1);
            if (port_text.empty())
                return std::nullopt;
        }
        origin.host = std::move(name);
    }

    if (port_text.empty()) {
        origin.port = origin.scheme == "https" ? 443 : 80;
    } else {
        auto port = plain_number(port_text, 65535);
        // Port 0 is refused even though it is a plain number.
        if (!port || *port == 0)
            return std::nullopt;
        origin.port = static_cast<std::uint16_t>(*port);
    }
    return origin;
}

} // namespace quorvel::remote
