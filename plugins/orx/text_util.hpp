#pragma once

// Text helpers of the plug-in: lossy UTF-8, Unicode trimming and cutting by characters. Pure; any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::orx {

// The bytes as UTF-8, each maximal invalid part replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Without the Unicode white space at both ends. The text must be valid UTF-8.
std::string_view trim_white_space(std::string_view utf8);

// The first `count` characters (Unicode scalar values) of valid UTF-8 text.
std::string_view first_chars(std::string_view utf8, std::size_t count);

// Without every repetition of `suffix` at the end, or of `prefix` at the start.
std::string_view strip_suffixes(std::string_view text, std::string_view suffix);
std::string_view strip_prefixes(std::string_view text, std::string_view prefix);

} // namespace quorvel::orx
