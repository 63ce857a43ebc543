// The strict JSON reader: never crashes, never nests past its limit, and what it reads is written back as
// text that reads to the same value.
//
// The input is read as it stands, and also as the description of a deeper document, so that nesting around
// the limit is reached by a few bytes: the first byte is a number of levels, the second picks arrays or
// objects for them, and the rest is put inside them.

#include "base/json.hpp"
#include "fuzz/fuzz_support.hpp"

#include <algorithm>

using namespace quorvel;

namespace {

// The deepest nesting the reader takes: 128 arrays or objects, one inside the other. Written here on its
// own, so that a limit changed in the reader is caught rather than followed.
constexpr std::size_t DEEPEST = 128;

// How deeply arrays and objects nest in a text the reader accepted, counted from its characters alone.
std::size_t nesting_of(std::string_view text) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char const c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// Reads `text`; what reads nests no deeper than the limit, and reads back the same from what it writes.
void reads(std::string_view text) {
    auto value = parse_json(text);
    if (!value) {
        QV_FUZZ_CHECK(!value.error().message().empty());
        return;
    }
    QV_FUZZ_CHECK(nesting_of(text) <= DEEPEST);
    auto const written = dump_json(*value);
    auto again = parse_json(written);
    QV_FUZZ_CHECK(again.has_value());
    QV_FUZZ_CHECK(*again == *value);
    QV_FUZZ_CHECK(dump_json(*again) == written);
    QV_FUZZ_CHECK(parse_json(dump_json(*value, 2)).has_value());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto input = fuzz::as_text(data, size);
    reads(input);

    // The deeper document is only read: its writing back is the plain input's concern, and nesting is
    // what it is for.
    unsigned const levels = fuzz::take_byte(input);
    unsigned const kinds = fuzz::take_byte(input);
    if (levels == 0)
        return 0;
    std::string text, closing;
    for (unsigned level = 0; level < levels; ++level) {
        bool const object = (kinds >> (level % 8)) & 1;
        text += object ? "{\"k\":" : "[";
        closing += object ? '}' : ']';
    }
    text += input;
    text.append(closing.rbegin(), closing.rend());
    bool const deeper_reads = parse_json(text).has_value();
    if (deeper_reads)
        QV_FUZZ_CHECK(nesting_of(text) <= DEEPEST);
    // Around a document that reads, each level is one more: within the limit it reads, past it it doesn't.
    if (parse_json(input).has_value())
        QV_FUZZ_CHECK(deeper_reads == (levels + nesting_of(input) <= DEEPEST));
    return 0;
}
