#pragma once

// Making text valid UTF-8. Pure; any thread.

#include <string>
#include <string_view>

namespace quorvel {

// Invalid UTF-8 sequences replaced by U+FFFD, one for each maximal invalid part.
std::string to_valid_utf8(std::string_view bytes);

} // namespace quorvel
