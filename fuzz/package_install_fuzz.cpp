// The game package installer on an archive from memory: whatever the archive holds, nothing is written
// outside the game's folder, only what its entries may place arrives there, no link or set-id file ever does,
// a refused archive leaves no version folder, an accepted one leaves its start page and each file with the
// bytes of the archive's last entry of its path, and a manifest past 1 MiB is refused for its size.
//
// The files are compared with what libzip reads of the archive when its full consistency check takes it;
// archives that only the installer reads (streamed, behind a stub) are held to the rules on what may be
// written alone.
//
// Input: an archive as `archive_of_input` reads it (as it stands, or described in a few bytes).

#include "apps/desktop/archives/safe_unpack.hpp"
#include "apps/desktop/games/package_install.hpp"
#include "fuzz/archive_contents.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace quorvel;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    static std::string const ID = "star-jumper", VERSION = "1.2.0";
    auto const archive = fuzz::archive_of_input(fuzz::as_text(data, size));
    if (!archive)
        return 0;
    auto const& scratch = fuzz::fresh_scratch();
    auto const package = scratch / "package.zip";
    auto const games_dir = scratch / "games";
    fs::create_directories(games_dir);
    fuzz::write_file(package, *archive);

    auto const installed = games::install_game_package(games_dir, ID, VERSION, package);

    // The package is never touched, and nothing appears beside the games folder.
    for (auto const& name : fuzz::tree_of(scratch))
        QV_FUZZ_CHECK(name == "package.zip" || name.starts_with("games/"));
    QV_FUZZ_CHECK(fs::file_size(package) == archive->size());
    QV_FUZZ_CHECK(fuzz::only_plain_entries(games_dir));

    // Read in full only when the package was unpacked, when its files are on the disk anyway.
    auto const contents = fuzz::archive_contents(*archive, installed ? SIZE_MAX : fuzz::MIB);
    bool const opened =
        installed || installed.error().message() != "The download isn't a valid game package.";
    if (auto const manifest = opened ? contents.only(games::MANIFEST_FILE_NAME) : std::nullopt) {
        bool const too_large =
            !installed &&
            installed.error().message() == "The package's manifest can't be read: it is larger than 1 MiB";
        QV_FUZZ_CHECK(too_large == (manifest->size() > fuzz::MIB));
    }

    auto const game_tree = fuzz::tree_of(games_dir);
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
    QV_FUZZ_CHECK(!contents.opened || contents.allows(unpacking, ".unpacking/"));

    if (!installed) {
        QV_FUZZ_CHECK(!installed.error().message().empty());
        QV_FUZZ_CHECK(version.empty());
        return 0;
    }
    QV_FUZZ_CHECK(unpacking.empty());
    QV_FUZZ_CHECK(installed->id == ID && installed->version == VERSION && installed->dir == VERSION);
    QV_FUZZ_CHECK(!contents.opened || contents.allows(version, VERSION + "/"));
    QV_FUZZ_CHECK(!contents.opened || contents.unpacked_as(games_dir / ID / VERSION));
    QV_FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(games_dir / ID / VERSION / installed->entry)));
    return 0;
}
