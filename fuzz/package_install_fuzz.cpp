// The game package installer on an archive from memory: whatever the archive holds, nothing is written
// outside the game's folder, only what its entries may place arrives there, no link or set-id file ever does,
// a refused archive leaves no version folder, and an accepted one leaves its start page.

#include "apps/desktop/games/package_install.hpp"
#include "fuzz/archive_names.hpp"
#include "fuzz/fuzz_support.hpp"


using namespace quorvel;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    static std::string const ID = "star-jumper", VERSION = "1.2.0";
    auto const bytes = fuzz::as_text(data, size);
    auto const& scratch = fuzz::fresh_scratch();
    auto const package = scratch / "package.zip";
    auto const games_dir = scratch / "games";
    fs::create_directories(games_dir);
    fuzz::write_file(package, bytes);

    auto const installed = games::install_game_package(games_dir, ID, VERSION, package);

    // The package is never touched, and nothing appears beside the games folder.
    for (auto const& name : fuzz::tree_of(scratch))
        QV_FUZZ_CHECK(name == "package.zip" || name.starts_with("games/"));
    QV_FUZZ_CHECK(fs::file_size(package) == size);
    QV_FUZZ_CHECK(fuzz::only_plain_entries(games_dir));

    auto const game_tree = fuzz::tree_of(games_dir);
    auto const placeable = fuzz::placeable_entries(bytes);
    std::set<std::string> unpacking, version;
    for (auto const& name : game_tree) {
        if (name == ID + "/")
            continue;
        QV_FUZZ_CHECK(name.starts_with(ID + "/"));
        auto const inner = name.substr(ID.size() + 1);
        if (inner.starts_with(".unpacking/"))
            unpacking.insert(inner);
        else
            version.insert(inner);
    }
    QV_FUZZ_CHECK(placeable.allows(unpacking, ".unpacking/"));

    if (!installed) {
        QV_FUZZ_CHECK(!installed.error().message().empty());
        QV_FUZZ_CHECK(version.empty());
        return 0;
    }
    QV_FUZZ_CHECK(unpacking.empty());
    QV_FUZZ_CHECK(installed->id == ID && installed->version == VERSION && installed->dir == VERSION);
    QV_FUZZ_CHECK(placeable.allows(version, VERSION + "/"));
    QV_FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(games_dir / ID / VERSION / installed->entry)));
    return 0;
}
