// The package directory reader, fed a package through an in-memory range fetcher: every range it asks for
// lies inside the package, it asks at most three times, and the names it gives are valid UTF-8.
//
// Input: four bytes giving a run of zeros that stands before the rest (so that offsets of a larger package,
// and directories past the 16 MiB cap, are reached without holding them), then the package's last bytes.

#include "apps/desktop/played/package_directory.hpp"
#include "base/text.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace quorvel;

namespace {

// The largest directory fetched, written here on its own so that a cap changed in the reader is caught.
constexpr std::uint64_t DIRECTORY_CAP = 16u << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto input = fuzz::as_text(data, size);
    std::uint64_t lead = 0;
    for (int i = 0; i < 4; ++i)
        lead = (lead << 8) | fuzz::take_byte(input);
    lead &= (1u << 25) - 1; // up to 32 MiB
    std::uint64_t const total = lead + input.size();

    unsigned fetches = 0;
    std::uint64_t fetched_bytes = 0;
    played::RangeFetcher const fetch = [&](std::uint64_t start, std::uint64_t end) -> Result<std::string> {
        ++fetches;
        QV_FUZZ_CHECK(start <= end);
        QV_FUZZ_CHECK(end <= total);
        // No range is longer than the largest directory read, 16 MiB (the tail and a ZIP64 record are short).
        QV_FUZZ_CHECK(end - start <= DIRECTORY_CAP);
        fetched_bytes += end - start;
        std::string bytes;
        bytes.reserve(end - start);
        if (start < lead)
            bytes.append(std::min(end, lead) - start, '\0');
        if (end > lead) {
            auto const from = std::max(start, lead) - lead;
            bytes.append(input.substr(from, end - lead - from));
        }
        return bytes;
    };
    auto const entries = played::read_package_directory(fetch, total);
    QV_FUZZ_CHECK(fetches <= 3);
    QV_FUZZ_CHECK(fetched_bytes <= total + played::PACKAGE_TAIL_LENGTH);
    if (!entries) {
        QV_FUZZ_CHECK(entries.error().message() == "The package isn't a valid zip." ||
                      entries.error().message() == "The package names a file in another encoding than UTF-8.");
        return 0;
    }
    QV_FUZZ_CHECK(entries->size() <= total / 46);
    for (auto const& entry : *entries)
        QV_FUZZ_CHECK(is_valid_utf8(entry.name));
    return 0;
}
