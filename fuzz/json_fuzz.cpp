// The strict JSON reader: never crashes, never nests past its limit, and what it reads is written back as
// text that reads to the same value.

#include "base/json.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const text = fuzz::as_text(data, size);
    auto value = parse_json(text);
    if (!value) {
        QV_FUZZ_CHECK(!value.error().message().empty());
        return 0;
    }
    auto const written = dump_json(*value);
    auto again = parse_json(written);
    QV_FUZZ_CHECK(again.has_value());
    QV_FUZZ_CHECK(*again == *value);
    QV_FUZZ_CHECK(dump_json(*again) == written);
    QV_FUZZ_CHECK(parse_json(dump_json(*value, 2)).has_value());
    return 0;
}
