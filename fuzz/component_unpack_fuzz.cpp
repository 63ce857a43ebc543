// The component unpacker on an archive from memory: whatever the archive holds, nothing is written outside
// the component's folder, a refused archive leaves that folder empty, and an accepted one becomes "current"
// with its runtime, its launcher and only what its entries may place.

#include "apps/desktop/components/component.hpp"
#include "apps/desktop/components/unpack.hpp"
#include "fuzz/archive_names.hpp"
#include "fuzz/fuzz_support.hpp"


using namespace quorvel;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const bytes = fuzz::as_text(data, size);
    auto const& scratch = fuzz::fresh_scratch();
    auto const archive = scratch / "component.zip";
    auto const root = scratch / "orx";
    fs::create_directories(root);
    fuzz::write_file(archive, bytes);

    auto const installed = components::install_component(root, "orx", "2.0.0", archive);

    for (auto const& name : fuzz::tree_of(scratch))
        QV_FUZZ_CHECK(name == "component.zip" || name.starts_with("orx/"));
    QV_FUZZ_CHECK(fs::file_size(archive) == size);
    QV_FUZZ_CHECK(fuzz::only_plain_entries(root));

    auto const tree = fuzz::tree_of(root);
    if (!installed) {
        QV_FUZZ_CHECK(!installed.error().message().empty());
        QV_FUZZ_CHECK(tree.empty());
        return 0;
    }
    std::set<std::string> current = tree;
    current.erase("current/");
    QV_FUZZ_CHECK(fuzz::placeable_entries(bytes).allows(current, "current/"));
    QV_FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(root / "current" / components::EDITOR_CLI_FILE)));
    QV_FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(root / "current" / components::LAUNCHER_PAGE_FILE)));
    return 0;
}
