/*
 * Implements a strict JSON reader as a hand-written recursive-descent parser producing nlohmann
 * ordered_json values, plus writing and type-naming helpers. StrictParser walks the text with one
 * byte position, dispatching on the next byte to the value, object, array, string, number and
 * literal readers; each returns false on failure after recording the first error with its line and
 * column, and parse turns that into a UserError. Given an element callback, the top-level array
 * hands each element to it instead of storing it, which parse_json_array uses; parse_json builds
 * the whole value.
 */
#include "base/json.hpp"

#include "base/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <unordered_map>

namespace quorvel {

namespace {

// The position and the first error are kept in members and never reset, so each instance reads its
// text once.
class StrictParser {
public:
    StrictParser(std::string_view text, JsonReadOptions const& options,
                 std::function<bool(Json&&)> const* each = nullptr)
        : m_text(text), m_options(options), m_each(each) {}

    Result<Json> parse() {
        // The byte-order mark is checked before white space is skipped, so it is caught only at
        // the very start, and it is reported at column 1 since the position is still 0.
        if (m_text.starts_with("\xEF\xBB\xBF"))
            return error("expected value, found a byte-order mark");
        skip_space();
        // In element mode the top value must start with '['; anything else, including empty text,
        // fails before any element is handed over.
        if (m_each && (at_end() || peek() != '['))
            return error("invalid type, expected a sequence");
        Json value;
        // parse_value has already stored the message, so it is only wrapped here.
        if (!parse_value(value, 0))
            return unexpected(UserError(m_error));
        skip_space();
        // Example: for "{} x" the object ends at offset 2, white space is skipped to offset 3, and
        // the error reads column 4.
        if (m_pos != m_text.size())
            return error("trailing characters");
        return value;
    }

private:
    bool fail_here(std::string_view what) {
        // Keeps only the first message, so the error reported is where reading first stopped, not
        // a later one from a caller unwinding.
        if (m_error.empty())
            m_error = position_text(what, m_pos);
        return false;
    }
    Unexpected<UserError> error(std::string_view what) {
        fail_here(what);
        return unexpected(UserError(m_error));
    }

    std::string position_text(std::string_view what, std::size_t pos) const {
        // Counts lines and columns by scanning from the start up to pos, so columns count bytes,
        // not characters, and a '\r' counts as one column.
        std::size_t line = 1, column = 1;
        for (std::size_t i = 0; i < pos && i < m_text.size(); ++i) {
            if (m_text[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        return std::string(what) + " at line " + std::to_string(line) + " column " + std::to_string(column);
    }

    bool at_end() const { return m_pos >= m_text.size(); }
    // No bounds check here; each caller tests at_end first.
    char peek() const { return m_text[m_pos]; }

    void skip_space() {
        // Only the four JSON white-space bytes are passed over; any other byte, such as a form
        // feed, is left for the caller to reject.
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++m_pos;
    }

    bool parse_value(Json& out, std::size_t depth) {
        if (at_end())
            return fail_here("EOF while parsing a value");
        // The first byte picks the reader; for true, false and null the remaining letters are
        // checked by parse_literal.
        switch (peek()) {
        case '{': return parse_object(out, depth);
        case '[': return parse_array(out, depth);
        case '"': {
            std::string s;
            if (!parse_string(s))
                return false;
            out = std::move(s);
            return true;
        }
        case 't': return parse_literal("true", out, Json(true));
        case 'f': return parse_literal("false", out, Json(false));
        case 'n': return parse_literal("null", out, Json(nullptr));
        default:
            if (peek() == '-' || (peek() >= '0' && peek() <= '9'))
                return parse_number(out);
            return fail_here("expected value");
        }
    }

    bool parse_literal(std::string_view word, Json& out, Json value) {
        // substr stops at the text's end, so a truncated "tru" compares unequal instead of reading
        // past it; a longer word such as "truex" reads "true" and leaves the rest to fail as
        // trailing characters.
        if (m_text.substr(m_pos, word.size()) != word)
            return fail_here("expected value");
        m_pos += word.size();
        out = std::move(value);
        return true;
    }

    // Depth counts containers already open, so with the default of 128 the 129th nested container
    // fails; 200 '[' in a row fail at offset 128, column 129.
    bool enter(std::size_t depth) {
        if (depth >= m_options.max_depth)
            return fail_here("recursion limit exceeded");
        return true;
    }

    bool parse_object(Json& out, std::size_t depth) {
        if (!enter(depth))
            return false;
        ++m_pos; // '{'
        out = Json::object();
        // Members are appended in their order after one hashed look-up each: the object's own look-up is a
        // search through its members, which would make a large object cost the square of its size.
        auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
        // Maps each key to its index in members, so a repeat can overwrite the first occurrence's
        // value in place after one hashed look-up.
        std::unordered_map<std::string, std::size_t> seen;
        skip_space();
        if (!at_end() && peek() == '}') {
            ++m_pos;
            return true;
        }
        for (;;) {
            skip_space();
            if (at_end())
                return fail_here("EOF while parsing an object");
            if (peek() != '"')
                return fail_here("key must be a string");
            std::string key;
            if (!parse_string(key))
                return false;
            // For a new key the index it is about to take is recorded; for a repeat the first
            // index is left untouched and `first` is false.
            auto const [place, first] = seen.try_emplace(key, members.size());
            // With no policy every repeat fails; with one, it decides per key and depth. The error
            // points just after the repeated key's closing quote.
            if (!first &&
                (m_options.duplicate_is_error == nullptr || m_options.duplicate_is_error(key, depth)))
                return fail_here("duplicate field `" + key + "`");
            skip_space();
            if (at_end())
                return fail_here("EOF while parsing an object");
            if (peek() != ':')
                return fail_here("expected `:`");
            ++m_pos;
            skip_space();
            Json value;
            // depth + 1 so nested containers count toward the limit; for scalars the depth is
            // unused.
            if (!parse_value(value, depth + 1))
                return false;
            // A tolerated repeat keeps the last value in the first key's place.
            if (first)
                members.emplace_back(std::move(key), std::move(value));
            else
                members[place->second].second = std::move(value);
            skip_space();
            if (at_end())
                return fail_here("EOF while parsing an object");
            if (peek() == ',') {
                ++m_pos;
                continue;
            }
            if (peek() == '}') {
                ++m_pos;
                return true;
            }
            return fail_here("expected `,` or `}`");
        }
    }

    bool parse_array(Json& out, std::size_t depth) {
        if (!enter(depth))
            return false;
        ++m_pos; // '['
        out = Json::array();
        skip_space();
        // Only an empty array closes here; a ']' straight after ',' reaches parse_value and fails
        // as "expected value", so a trailing comma is refused.
        if (!at_end() && peek() == ']') {
            ++m_pos;
            return true;
        }
        for (;;) {
            skip_space();
            Json value;
            if (!parse_value(value, depth + 1))
                return false;
            // Only the outermost array streams; in element mode parse has checked that the top
            // value starts with '[', so depth 0 is that array, and its own value stays empty.
            if (m_each && depth == 0) {
                // A refusal is reported at the position right after the refused element.
                if (!(*m_each)(std::move(value)))
                    return fail_here("element refused");
            } else {
                out.push_back(std::move(value));
            }
            skip_space();
            if (at_end())
                return fail_here("EOF while parsing a list");
            if (peek() == ',') {
                ++m_pos;
                continue;
            }
            if (peek() == ']') {
                ++m_pos;
                return true;
            }
            return fail_here("expected `,` or `]`");
        }
    }

    bool read_hex4(unsigned& out) {
        // Four bytes must remain before any is read; a bad digit moves the position onto it so the
        // error points at that digit.
        if (m_pos + 4 > m_text.size())
            return fail_here("EOF while parsing a string");
        out = 0;
        for (int i = 0; i < 4; ++i) {
            int const v = hex_digit_value(m_text[m_pos + i]);
            if (v < 0) {
                m_pos += i;
                return fail_here("invalid escape");
            }
            out = out * 16 + unsigned(v);
        }
        m_pos += 4;
        return true;
    }

    // Encodes one code point as 1 to 4 UTF-8 bytes chosen by its range; e.g. U+00E9 gives 0xC3
    // 0xA9. Callers pass at most 0x10FFFF, since read_hex4 yields at most 0xFFFF and a surrogate
    // pair at most 0x10000 + (0x3FF << 10) + 0x3FF.
    static void append_utf8(std::string& s, unsigned cp) {
        if (cp < 0x80) {
            s += char(cp);
        } else if (cp < 0x800) {
            s += char(0xC0 | (cp >> 6));
            s += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            s += char(0xE0 | (cp >> 12));
            s += char(0x80 | ((cp >> 6) & 0x3F));
            s += char(0x80 | (cp & 0x3F));
        } else {
            s += char(0xF0 | (cp >> 18));
            s += char(0x80 | ((cp >> 12) & 0x3F));
            s += char(0x80 | ((cp >> 6) & 0x3F));
            s += char(0x80 | (cp & 0x3F));
        }
    }

    bool parse_string(std::string& out) {
        ++m_pos; // '"'
        for (;;) {
            std::size_t const start = m_pos;
            // Scans a run of plain bytes up to a quote, backslash or control byte and validates
            // the whole run as UTF-8 at once; bytes built from escapes are appended by append_utf8
            // and not validated.
            while (!at_end() && peek() != '"' && peek() != '\\' && static_cast<unsigned char>(peek()) >= 0x20)
                ++m_pos;
            std::string_view const run = m_text.substr(start, m_pos - start);
            // The error points at the start of the run, not at the bad byte: in {"a":"\xC3("} the
            // run starts at offset 6, so column 7.
            if (!is_valid_utf8(run)) {
                m_pos = start;
                return fail_here("invalid unicode in string");
            }
            out.append(run);
            if (at_end())
                return fail_here("EOF while parsing a string");
            char const c = peek();
            if (c == '"') {
                ++m_pos;
                return true;
            }
            // A byte below 0x20 ended the run; JSON requires such bytes to be escaped inside
            // strings.
            if (c != '\\')
                return fail_here("control character found while parsing a string");
            ++m_pos;
            if (at_end())
                return fail_here("EOF while parsing a string");
            char const e = peek();
            ++m_pos;
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned cp = 0;
                if (!read_hex4(cp))
                    return false;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    unsigned low = 0;
                    if (m_text.substr(m_pos, 2) != "\\u")
                        return fail_here("lone leading surrogate in hex escape");
                    m_pos += 2;
                    if (!read_hex4(low))
                        return false;
                    if (low < 0xDC00 || low > 0xDFFF)
                        return fail_here("lone leading surrogate in hex escape");
                    // Combines the pair; e.g. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                    // 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return fail_here("lone trailing surrogate in hex escape");
                }
                append_utf8(out, cp);
                break;
            }
            // The position was already past the escape letter, so it steps back to report the
            // unknown escape at that letter.
            default: --m_pos; return fail_here("invalid escape");
            }
        }
    }

    // Follows the JSON number grammar: optional minus, no leading zeros, digits required after '.'
    // and after the exponent mark; a leading '+' or '.' never reaches here because parse_value
    // dispatches only on '-' and digits.
    bool parse_number(Json& out) {
        std::size_t const start = m_pos;
        bool negative = false;
        if (peek() == '-') {
            negative = true;
            ++m_pos;
        }
        if (at_end() || !(peek() >= '0' && peek() <= '9'))
            return fail_here("invalid number");
        if (peek() == '0') {
            ++m_pos;
            // "01" fails here at the second digit, offset 1, column 2.
            if (!at_end() && peek() >= '0' && peek() <= '9')
                return fail_here("invalid number");
        } else {
            while (!at_end() && peek() >= '0' && peek() <= '9')
                ++m_pos;
        }
        bool is_float = false;
        if (!at_end() && peek() == '.') {
            is_float = true;
            ++m_pos;
            if (at_end() || !(peek() >= '0' && peek() <= '9'))
                return fail_here("invalid number");
            while (!at_end() && peek() >= '0' && peek() <= '9')
                ++m_pos;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            ++m_pos;
            if (!at_end() && (peek() == '+' || peek() == '-'))
                ++m_pos;
            if (at_end() || !(peek() >= '0' && peek() <= '9'))
                return fail_here("invalid number");
            while (!at_end() && peek() >= '0' && peek() <= '9')
                ++m_pos;
        }
        std::string_view const digits = m_text.substr(start, m_pos - start);
        // Numbers without fraction or exponent keep a kind by sign: non-negative ones become
        // unsigned, negative ones signed, while 1.0 and 1e3 stay floating; e.g.
        // 18446744073709551616 overflows uint64 and falls through to strtod.
        if (!is_float) {
            if (negative) {
                std::int64_t v = 0;
                auto const r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
                if (r.ec == std::errc()) {
                    out = v;
                    return true;
                }
            } else {
                std::uint64_t v = 0;
                auto const r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
                if (r.ec == std::errc()) {
                    out = v;
                    return true;
                }
            }
            // Out of the integer range: read as a floating-point number, as other readers do.
        }
        // strtod needs a terminated string, and the view points into the larger text, so the
        // digits are copied out.
        std::string const copy(digits);
        char* end = nullptr;
        double const d = std::strtod(copy.c_str(), &end);
        // Only a value that becomes infinite, such as 1e400, is refused, reported at the number's
        // start; a tiny value such as 1e-400 is accepted.
        if (!std::isfinite(d)) {
            m_pos = start;
            return fail_here("number out of range");
        }
        out = d;
        return true;
    }

    std::string_view m_text;
    // Held by reference, so the options must outlive the parser; both callers construct it as a
    // temporary within the call.
    JsonReadOptions const& m_options;
    std::function<bool(Json&&)> const* m_each; // when set, the top-level array's elements go here
    // Byte offset of the next unread byte; every error position is derived from it.
    std::size_t m_pos = 0;
    // Empty until the first failure; fail_here keeps only that first message.
    std::string m_error;
};

} // namespace

Result<Json> parse_json(std::string_view text, JsonReadOptions const& options) {
    return StrictParser(text, options).parse();
}

Result<void> parse_json_array(std::string_view text, std::function<bool(Json&&)> const& each,
                              JsonReadOptions const& options) {
    // The parsed value is an empty array, since its elements went to `each`; only success or the
    // error is kept.
    QV_TRY(StrictParser(text, options, &each).parse());
    return {};
}

std::string dump_json(Json const& value, int indent) {
    // The replace handler turns invalid UTF-8 in strings into U+FFFD instead of throwing, and
    // ensure_ascii is false, so valid non-ASCII text is written unescaped.
    return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string json_type_name(Json const& value) {
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::number_integer: return "an integer";
    case Json::value_t::number_unsigned: return "an unsigned integer";
    case Json::value_t::number_float: return "a floating-point number";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::binary: return "binary data";
    case Json::value_t::discarded: return "a discarded value";
    }
    // Reached only if the type holds a value outside the enumerators listed above.
    return "a value";
}

} // namespace quorvel
