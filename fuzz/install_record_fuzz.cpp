// "install.json" and "pending.json" (one reader): a record that reads names only usable paths, as the name
// rules say them apart from the reader's own checks, and is written back to the same record.

#include "apps/desktop/games/games.hpp"
#include "base/files.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/path_oracle.hpp"

#include <algorithm>

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const& dir = fuzz::fresh_scratch();
    auto const file = dir / games::INSTALL_RECORD;
    fuzz::write_file(file, fuzz::as_text(data, size));
    auto const record = games::read_installed(file);
    if (!record)
        return 0;
    QV_FUZZ_CHECK(fuzz::looks_like_slug(record->id));
    QV_FUZZ_CHECK(fuzz::looks_like_version(record->version));
    QV_FUZZ_CHECK(fuzz::is_one_visible_name(record->dir));
    QV_FUZZ_CHECK(fuzz::stays_inside(record->entry));
    QV_FUZZ_CHECK(!record->achievements || fuzz::stays_inside(*record->achievements));
    // A kept notes document is a file beside the others: "" stands for the default one.
    QV_FUZZ_CHECK(std::all_of(record->notes.begin(), record->notes.end(), [](std::string const& name) {
        return name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
    }));
    fuzz::write_file(file, games::serialize_installed(*record));
    auto const again = games::read_installed(file);
    QV_FUZZ_CHECK(again.has_value());
    QV_FUZZ_CHECK(*again == *record);
    return 0;
}
