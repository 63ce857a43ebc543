// "install.json" and "pending.json" (one reader): a record that reads names only usable paths, and is
// written back to the same record.

#include "apps/desktop/games/games.hpp"
#include "base/files.hpp"
#include "fuzz/fuzz_support.hpp"


using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const& dir = fuzz::fresh_scratch();
    auto const file = dir / games::INSTALL_RECORD;
    fuzz::write_file(file, fuzz::as_text(data, size));
    auto const record = games::read_installed(file);
    if (!record)
        return 0;
    QV_FUZZ_CHECK(games::is_usable_record(*record));
    fuzz::write_file(file, games::serialize_installed(*record));
    auto const again = games::read_installed(file);
    QV_FUZZ_CHECK(again.has_value());
    QV_FUZZ_CHECK(*again == *record);
    return 0;
}
