#pragma once

// The CRC-32 of the ZIP format (CRC-32/ISO-HDLC, the one zlib computes), at memory speed where the processor
// multiplies without carries, and through zlib's tables elsewhere.

#include <cstdint>
#include <string_view>

namespace quorvel {

// The CRC-32 of what gave `crc` followed by `bytes`; 0 is the CRC-32 of nothing.
std::uint32_t crc32_update(std::uint32_t crc, std::string_view bytes);

inline std::uint32_t crc32_of(std::string_view bytes) {
    return crc32_update(0, bytes);
}

} // namespace quorvel
