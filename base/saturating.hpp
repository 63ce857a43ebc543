#pragma once

// Sums of sizes that come from outside (declared lengths, archive entries): they stop at the largest value
// instead of wrapping round to a small one.

#include <cstdint>

namespace quorvel {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

} // namespace quorvel
