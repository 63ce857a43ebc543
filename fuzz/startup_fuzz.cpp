// "startup.json": a record that reads is written back to the same record.

#include "apps/desktop/app/startup_record.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const startup = app::deserialize_startup(fuzz::as_text(data, size));
    if (!startup)
        return 0;
    auto const written = app::serialize_startup(*startup);
    auto const again = app::deserialize_startup(written);
    QV_FUZZ_CHECK(again.has_value());
    QV_FUZZ_CHECK(*again == *startup);
    return 0;
}
