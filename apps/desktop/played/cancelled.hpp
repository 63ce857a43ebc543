#pragma once

// The failure text of a cancelled download job, which the local build and the range reads end with too. A
// constant; any thread.

#include <string_view>

namespace quorvel::played {

// The failure text of a cancelled job: pages tell it apart from real failures.
inline constexpr std::string_view CANCELLED = "cancelled";

} // namespace quorvel::played
