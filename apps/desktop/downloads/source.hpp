#pragma once

// Where a package comes from: its URL on the download server, its size in bytes and its SHA-256 (hex text).

#include <cstdint>
#include <string>

namespace quorvel::downloads {

struct Source {
    std::string url;
    std::uint64_t size = 0;
    std::string sha256;
    bool operator==(Source const&) const = default;
};

} // namespace quorvel::downloads
