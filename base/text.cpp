/*
 * Text helpers built on one strict UTF-8 decoder and a few byte-level codecs. decode_one reads one
 * shortest-form scalar value and is shared by is_valid_utf8 and is_blank, so both reject the same
 * overlong, surrogate and truncated sequences. to_valid_utf8 checks the same ranges by lead byte
 * instead, so that it can replace the bad parts. base_url_setting chains the validity and
 * blankness checks. The percent, base64url, HTML and hex helpers work byte by byte with no shared
 * state, and the base64url decoder builds its lookup table from the encoder's alphabet.
 */
#include "base/text.hpp"
#include "base/utf8.hpp"

#include <array>

namespace quorvel {

namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD"; // U+FFFD

// Decodes one UTF-8 sequence at `pos`; nothing when it is not a valid, shortest-form scalar value.
std::optional<char32_t> decode_one(std::string_view s, std::size_t& pos) {
    // The caller must pass pos < s.size(). pos moves only on success, so a failed call leaves it
    // on the bad byte.
    auto const b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    // The lead byte's high bits give the length and its low bits start the code point: 110xxxxx is
    // 2 bytes, 1110xxxx is 3 and 11110xxx is 4. A continuation byte or 0xF8..0xFF as lead fails
    // below.
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return std::nullopt;
    }
    // A sequence cut off by the end of the text fails.
    if (pos + len > s.size())
        return std::nullopt;
    for (int i = 1; i < len; ++i) {
        auto const b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80)
            return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    // MIN[len] is the smallest code point that needs len bytes; anything below it is overlong.
    // Example: C0 A0 builds 0x20, which is below 0x80 and is refused. Values above 0x10FFFF and
    // surrogates fail too.
    static constexpr char32_t MIN[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < MIN[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    pos += len;
    return cp;
}

// The one alphabet for both encoding and decoding: '-' is index 62 and '_' is index 63.
constexpr char BASE64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

} // namespace

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Fast path over ASCII.
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        // On failure the function returns at once, so the unmoved pos cannot make the loop spin.
        if (!decode_one(text, pos))
            return false;
    }
    return true;
}

bool is_unicode_white_space(char32_t cp) {
    switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

bool is_blank(std::string_view utf8) {
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        // An empty string never enters the loop and is blank. An undecodable byte makes the text
        // not blank.
        auto const cp = decode_one(utf8, pos);
        if (!cp || !is_unicode_white_space(*cp))
            return false;
    }
    return true;
}

std::string base_url_setting(std::optional<std::string_view> value, std::string_view built_in) {
    std::string url(built_in);
    // A value that is missing, not valid UTF-8 or blank falls back to built_in.
    if (value && is_valid_utf8(*value) && !is_blank(*value))
        url = std::string(*value);
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto const lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        std::size_t length = 0;
        // The narrowed second-byte ranges refuse what decode_one refuses: E0 needs A0..BF (else
        // overlong), ED needs 80..9F (else surrogate), F0 needs 90..BF (else overlong) and F4
        // needs 80..8F (else above U+10FFFF).
        unsigned char low = 0x80, high = 0xBF; // the range allowed for the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        }
        // C0, C1, F5..FF and stray continuation bytes have no length, and each is replaced on its
        // own.
        if (length == 0) {
            out += REPLACEMENT_CHARACTER;
            ++i;
            continue;
        }
        // The longest valid start of a sequence is replaced as one unit, as browsers and decoders do.
        std::size_t valid = 1;
        // Counts how many bytes form a valid prefix. It stops at the end of the text, so a
        // truncated tail is one unit.
        while (valid < length && i + valid < bytes.size()) {
            auto const b = static_cast<unsigned char>(bytes[i + valid]);
            bool const ok = valid == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
            if (!ok)
                break;
            ++valid;
        }
        if (valid == length)
            out.append(bytes.substr(i, length));
        else
            out += REPLACEMENT_CHARACTER;
        // Advancing by valid rather than length lets the byte that broke the sequence start the
        // next round. Example: E2 82 41 gives one U+FFFD and then "A".
        i += valid;
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // i + 2 < size guarantees that both digits exist, so a "%4" at the end is copied as it is.
        if (text[i] == '%' && i + 2 < text.size()) {
            int const hi = hex_digit_value(text[i + 1]);
            int const lo = hex_digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // The decoded byte can be anything, including NUL or a byte that is not valid
                // UTF-8.
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string percent_encode(std::string_view text, std::string_view keep) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char const c : text) {
        auto const b = static_cast<unsigned char>(c);
        // Only ASCII alphanumerics are always plain. "-", ".", "_" and "~" are encoded unless keep
        // lists them.
        bool const plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                           keep.find(c) != std::string_view::npos;
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += HEX[b >> 4];
            out += HEX[b & 0xF];
        }
    }
    return out;
}

std::string base64url_encode(std::span<std::uint8_t const> bytes) {
    std::string out;
    // (n*4+2)/3 is the exact unpadded length: 2 bytes give 10/3 = 3 characters and 3 bytes give 4.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t const v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += BASE64URL[(v >> 18) & 63];
        out += BASE64URL[(v >> 12) & 63];
        out += BASE64URL[(v >> 6) & 63];
        out += BASE64URL[v & 63];
    }
    std::size_t const rest = bytes.size() - i;
    // A remainder gives 2 or 3 characters and no "=". Example: FB FF makes v = 0xFBFF00, indices
    // 62, 63 and 60, so "-_8".
    if (rest == 1) {
        std::uint32_t const v = bytes[i] << 16;
        out += BASE64URL[(v >> 18) & 63];
        out += BASE64URL[(v >> 12) & 63];
    } else if (rest == 2) {
        std::uint32_t const v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += BASE64URL[(v >> 18) & 63];
        out += BASE64URL[(v >> 12) & 63];
        out += BASE64URL[(v >> 6) & 63];
    }
    return out;
}

std::string base64url_encode(std::string_view bytes) {
    return base64url_encode(
        std::span<std::uint8_t const>(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size()));
}

std::optional<std::string> base64url_decode(std::string_view text) {
    std::array<int, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(BASE64URL[i])] = i;
    // A length of 4k+1 leaves 6 spare bits, too few for a byte.
    if (text.size() % 4 == 1)
        return std::nullopt;
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char const c : text) {
        // "=", "+", "/" and any other byte outside the alphabet map to -1 and fail.
        int const v = table[static_cast<unsigned char>(c)];
        if (v < 0)
            return std::nullopt;
        // The high bits of acc may shift out; only the lowest bits + 6 (at most 13) are read.
        // Example: "Zm9vYg" carries 36 bits, which give 4 bytes, and the last 4 bits are dropped.
        acc = (acc << 6) | unsigned(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

// Apostrophes pass through, so an attribute value must be quoted with double quotes.
std::string html_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string hex_encode(std::span<std::uint8_t const> bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto const b : bytes) {
        // The high nibble comes first, so 0x0F becomes "0f".
        out += HEX[b >> 4];
        out += HEX[b & 0xF];
    }
    return out;
}

} // namespace quorvel
