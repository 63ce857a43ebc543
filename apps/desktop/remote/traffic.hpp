#pragma once

// The kinds of traffic that share `Remote`'s client, each with its own share of the client's connections, so
// that requests the site holds (a Hub's long polls, a stalled file, a game preloading its assets) starve only
// their own kind: the Hub's calls, other pages' requests, downloads, played copies and the sign-in exchange
// each keep their connections. Plain values; any thread.

#include <cstddef>
#include <vector>

namespace quorvel::remote {

// Lanes of the client (`net::HttpRequest::lane`); `other` is a request's lane unless it names one.
enum class Traffic : std::size_t {
    other,     // release notes, the application's and the editor component's queries
    hub,       // requests of the Hub's own documents, forwarded with the session
    pages,     // requests of every other page (games, frames), forwarded as nobody
    downloads, // packages, their local builds and their ranges
    played,    // background copies of played files
    sign_in,   // the sign-in exchange
};

inline constexpr std::size_t lane(Traffic traffic) {
    return static_cast<std::size_t>(traffic);
}

// Connections of each lane, in the order above.
inline std::vector<std::size_t> traffic_shares() {
    return {16, 256, 64, 16, 8, 4};
}

} // namespace quorvel::remote
