// "recent.json": a list that reads is written back to the same list, and the page's form of it keeps every
// entry in order.

#include "base/json.hpp"
#include "fuzz/fuzz_support.hpp"
#include "plugins/orx/recent.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const list = orx::parse_recent(fuzz::as_text(data, size));
    if (!list)
        return 0;
    auto const written = orx::render_recent(*list);
    auto const again = orx::parse_recent(written);
    QV_FUZZ_CHECK(again.has_value());
    QV_FUZZ_CHECK(*again == *list);
    QV_FUZZ_CHECK(orx::render_recent(*again) == written);

    auto shorter = *list;
    if (!shorter.empty()) {
        auto const dir = shorter.front().dir;
        orx::remove_recent_dir(shorter, dir);
        for (auto const& entry : shorter)
            QV_FUZZ_CHECK(entry.dir != dir);
    }
    return 0;
}
