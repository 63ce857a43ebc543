#pragma once

// SipHash with 64-bit output, the variants with c compression and d finalisation rounds. Pure; any thread.

#include <cstdint>
#include <string_view>

namespace quorvel::orx {

std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

// SipHash-1-3 with both keys zero.
inline std::uint64_t siphash13_zero_keys(std::string_view bytes) {
    return siphash(1, 3, 0, 0, bytes);
}

} // namespace quorvel::orx
