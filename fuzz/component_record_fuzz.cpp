// "component.json" and the site's Build record: what reads is written back, as the same fields in the same
// JSON, to the same record.

#include "apps/desktop/components/component.hpp"
#include "base/json.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const text = fuzz::as_text(data, size);

    // The same text is read both as a component record and as a Build record, and each reader
    // accepts or refuses it on its own.
    if (auto const meta = components::read_meta(text)) {
        // Rebuilt from the read fields alone, so the equality below holds only if the record keeps
        // nothing beyond them.
        Json out = {
            {"id", meta->id}, {"version", meta->version}, {"target", meta->target}, {"plugin", meta->plugin}};
        // "app" is written only when present, so an absent one stays absent after reading back.
        if (meta->app)
            out["app"] = *meta->app;
        auto const again = components::read_meta(dump_json(out));
        QV_FUZZ_CHECK(again.has_value());
        QV_FUZZ_CHECK(*again == *meta);
    } else {
        // A refused text must still give a non-empty message.
        QV_FUZZ_CHECK(!meta.error().message().empty());
    }

    if (auto const build = components::read_build(text)) {
        Json const out = {{"version", build->version},
                          {"size", build->size},
                          {"sha256", build->sha256},
                          {"url", build->url}};
        auto const again = components::read_build(dump_json(out));
        QV_FUZZ_CHECK(again.has_value());
        QV_FUZZ_CHECK(*again == *build);
    }
    return 0;
}
