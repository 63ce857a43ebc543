#pragma once

// Semantic versions ("0.4.0", "1.2.3-beta.1+build.5"): parsing and precedence. Pure; any thread.

#include "base/result.hpp"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::config {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;   // the pre-release part without "-", empty when there is none
    std::string build; // the build part without "+", empty when there is none

    // Accepts exactly MAJOR.MINOR.PATCH[-PRE][+BUILD]: no leading zeros in numbers, no "v" prefix, no spaces.
    static Result<SemVer> parse(std::string_view text);
    std::string to_string() const;

    // Precedence order: the build part plays no part, a pre-release comes before its release.
    std::strong_ordering operator<=>(SemVer const& other) const;
    // Equal in precedence; two versions differing only in their build part are equal.
    bool operator==(SemVer const& other) const { return (*this <=> other) == 0; }
};

} // namespace quorvel::config
