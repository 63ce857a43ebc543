// The component unpacker on an archive from memory: whatever the archive holds, nothing is written outside
// the component's folder, a refused archive leaves that folder empty, an accepted one becomes "current" with
// its runtime, its launcher and each file with the bytes of the archive's last entry of its path, and a
// "component.json" past 1 MiB is refused for its size.
//
// The files are compared with what libzip reads of the archive when its full consistency check takes it;
// archives that only the unpacker reads (streamed, behind a stub) are held to the rules on what may be
// written alone.
//
// Input: an archive as `archive_of_input` reads it (as it stands, or described in a few bytes).

#include "apps/desktop/archives/safe_unpack.hpp"
#include "apps/desktop/components/component.hpp"
#include "apps/desktop/components/unpack.hpp"
#include "fuzz/archive_contents.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace quorvel;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const bytes = fuzz::archive_of_input(fuzz::as_text(data, size));
    if (!bytes)
        return 0;
    auto const& scratch = fuzz::fresh_scratch();
    auto const archive = scratch / "component.zip";
    auto const root = scratch / "orx";
    fs::create_directories(root);
    fuzz::write_file(archive, *bytes);

    auto const installed = components::install_component(root, "orx", "2.0.0", archive);

    for (auto const& name : fuzz::tree_of(scratch))
        QV_FUZZ_CHECK(name == "component.zip" || name.starts_with("orx/"));
    QV_FUZZ_CHECK(fs::file_size(archive) == bytes->size());
    QV_FUZZ_CHECK(fuzz::only_plain_entries(root));

    // Read in full only when the archive was unpacked, when its files are on the disk anyway.
    auto const contents = fuzz::archive_contents(*bytes, installed ? SIZE_MAX : fuzz::MIB);
    bool const opened = installed || installed.error().message() != "The download isn't a valid component.";
    if (auto const meta = opened ? contents.only(components::META_FILE) : std::nullopt) {
        bool const too_large = !installed && installed.error().message() ==
                                                 "Its component.json can't be read: it is larger than 1 MiB";
        QV_FUZZ_CHECK(too_large == (meta->size() > fuzz::MIB));
    }

    auto const tree = fuzz::tree_of(root);
    if (!installed) {
        QV_FUZZ_CHECK(!installed.error().message().empty());
        QV_FUZZ_CHECK(tree.empty());
        return 0;
    }
    std::set<std::string> current = tree;
    current.erase("current/");
    QV_FUZZ_CHECK(!contents.opened || contents.allows(current, "current/"));
    QV_FUZZ_CHECK(!contents.opened || contents.unpacked_as(root / "current"));
    QV_FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(root / "current" / components::EDITOR_CLI_FILE)));
    QV_FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(root / "current" / components::LAUNCHER_PAGE_FILE)));
    return 0;
}
