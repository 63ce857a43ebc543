/*
 * Implements lossy UTF-8 repair, trimming of Unicode white space and cutting by code points, all
 * by walking the bytes. `valid_sequence` measures one well-formed sequence and decodes its code
 * point. `invalid_part` measures how much of a broken sequence one replacement character covers.
 * `lossy_utf8` alternates between the two, and `trim_white_space` uses the decoded code points to
 * decide what to drop at each end.
 */
#include "plugins/orx/text_util.hpp"

#include "base/text.hpp"

#include <optional>

namespace quorvel::orx {

namespace {

// The length of the valid UTF-8 sequence at the start of `s`, or 0 when it does not start with one.
std::size_t valid_sequence(std::string_view s, char32_t* cp = nullptr) {
    auto const b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char const c = b(0);
    std::size_t len = 0;
    char32_t value = 0;
    // Lead bytes 0xC0, 0xC1 and 0xF5 to 0xFF are rejected here, so two-byte overlongs and leads
    // beyond U+10FFFF never get further.
    if (c < 0x80) {
        len = 1;
        value = c;
    } else if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        value = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        value = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        value = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid as a whole.
    if (s.size() < len)
        return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if ((b(i) & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (b(i) & 0x3F);
    }
    // Three-byte values below U+0800 and four-byte values below U+10000 are overlong; surrogates
    // and values above U+10FFFF are not scalar values.
    bool const overlong = (len == 3 && value < 0x800) || (len == 4 && value < 0x10000);
    if (overlong || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    if (cp)
        *cp = value;
    return len;
}

// The length of the invalid part at the start of `s` that one U+FFFD replaces: the lead byte and the
// continuation bytes that could still have completed it (the "maximal subpart" rule).
std::size_t invalid_part(std::string_view s) {
    auto const b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char const c = b(0);
    std::size_t len = 0;
    // The allowed range of the second byte depends on the lead: after 0xE0 it starts at 0xA0,
    // after 0xED it ends at 0x9F, after 0xF0 it starts at 0x90, after 0xF4 it ends at 0x8F, which
    // excludes the overlong, surrogate and too-large forms.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
        len = 2;
    else if (c >= 0xE0 && c <= 0xEF)
        len = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4)
        len = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    else
        return 1;
    // A stray continuation byte, an invalid lead or a bad second byte is replaced alone.
    if (s.size() < 2 || b(1) < lo || b(1) > hi)
        return 1;
    std::size_t n = 2;
    // For example, F0 9F 98 at the end of the text gives 3: one replacement for all three bytes.
    // E2 82 followed by a space gives 2.
    while (n < len && n < s.size() && (b(n) & 0xC0) == 0x80)
        ++n;
    return n;
}

} // namespace

std::string lossy_utf8(std::string_view bytes) {
    // Valid input is copied unchanged without the byte-by-byte walk.
    if (is_valid_utf8(bytes))
        return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    while (!bytes.empty()) {
        if (std::size_t const n = valid_sequence(bytes)) {
            out.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        } else {
            out.append("\xEF\xBF\xBD");
            bytes.remove_prefix(invalid_part(bytes));
        }
    }
    return out;
}

std::string_view trim_white_space(std::string_view utf8) {
    while (!utf8.empty()) {
        char32_t cp = 0;
        std::size_t const n = valid_sequence(utf8, &cp);
        if (n == 0 || !is_unicode_white_space(cp))
            break;
        utf8.remove_prefix(n);
    }
    // Steps back over continuation bytes to the lead byte of the last character, then decodes from
    // there.
    while (!utf8.empty()) {
        std::size_t start = utf8.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80)
            --start;
        char32_t cp = 0;
        std::size_t const n = valid_sequence(utf8.substr(start), &cp);
        // A malformed last sequence stops the trimming instead of being cut off.
        if (n == 0 || !is_unicode_white_space(cp))
            break;
        utf8.remove_suffix(utf8.size() - start);
    }
    return utf8;
}

std::string_view first_chars(std::string_view utf8, std::size_t count) {
    std::size_t pos = 0;
    // Each character is counted as one byte plus the continuation bytes after it; a count beyond
    // the text's length gives the whole text.
    for (std::size_t i = 0; i < count && pos < utf8.size(); ++i) {
        ++pos;
        while (pos < utf8.size() && (static_cast<unsigned char>(utf8[pos]) & 0xC0) == 0x80)
            ++pos;
    }
    return utf8.substr(0, pos);
}

std::string_view strip_suffixes(std::string_view text, std::string_view suffix) {
    // An empty affix would never shorten the text, so it returns the text unchanged instead of
    // looping forever.
    while (!suffix.empty() && text.ends_with(suffix))
        text.remove_suffix(suffix.size());
    return text;
}

std::string_view strip_prefixes(std::string_view text, std::string_view prefix) {
    while (!prefix.empty() && text.starts_with(prefix))
        text.remove_prefix(prefix.size());
    return text;
}

} // namespace quorvel::orx
