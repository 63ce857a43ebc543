// "install.json" and "pending.json" (one reader): a record that reads names only usable paths, and is
// written back to the same record.

#include "apps/desktop/games/games.hpp"
#include "base/files.hpp"
#include "fuzz/fuzz_support.hpp"

#include <fstream>

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const& dir = fuzz::fresh_scratch();
    auto const file = dir / games::INSTALL_RECORD;
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<char const*>(data), std::streamsize(size));
    }
    auto const record = games::read_installed(file);
    if (!record)
        return 0;
    QV_FUZZ_CHECK(games::is_usable_record(*record));
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << games::serialize_installed(*record);
    }
    auto const again = games::read_installed(file);
    QV_FUZZ_CHECK(again.has_value());
    QV_FUZZ_CHECK(*again == *record);
    return 0;
}
