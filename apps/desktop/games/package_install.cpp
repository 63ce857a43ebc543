#include "apps/desktop/games/package_install.hpp"

#include "base/files.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace quorvel::games {

namespace {

void remove_tree_quietly(fs::path const& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
}

// Games get the program's own file mode, never the archive's: no set-id or executable bits arrive.
archives::UnpackRules const& game_rules() {
    static archives::UnpackRules const rules{
        [](std::optional<std::uint32_t>) { return 0644u; },
        [](std::string_view path) {
            return "The package holds a link (" + std::string(path) +
                   "), which Quorvel doesn't unpack. Ask the developer to publish it again.";
        },
        [](std::string_view path, archives::UnpackError const& error) {
            return unpack_error_message(path, error);
        },
        {},
    };
    return rules;
}

} // namespace

std::string unpack_error_message(std::string_view entry_path, archives::UnpackError const& error) {
    if (error.invalid_data)
        return "The package is damaged (" + std::string(entry_path) +
               " failed its check). Ask the developer to publish it again.";
    return "This computer couldn't unpack the game: " + error.text;
}

Result<fs::path> prepare_unpacking_dir(fs::path const& games_dir, std::string const& id) {
    fs::path const unpacking = games_dir / id / UNPACKING_FOLDER;
    remove_tree_quietly(unpacking);
    std::error_code ec;
    fs::create_directories(unpacking, ec);
    if (ec)
        return fail(ec.message());
    return unpacking;
}

Result<Installed> place_unpacked_version(fs::path const& games_dir, std::string const& id,
                                         std::string const& version, fs::path const& unpacking,
                                         PackageLayout const& layout) {
    std::error_code ec;
    if (fs::symlink_status(unpacking / layout.entry, ec).type() != fs::file_type::regular) {
        remove_tree_quietly(unpacking);
        return fail("The package has no " + layout.entry + ".");
    }
    fs::path const version_dir = games_dir / id / version;
    if (::rename(unpacking.c_str(), version_dir.c_str()) != 0) {
        if (errno != EEXIST && errno != ENOTEMPTY && errno != EISDIR && errno != ENOTDIR)
            return fail(errno_text(errno));
        // A folder of this version is there (a reinstall, or a folder without a record). The two are
        // exchanged in one step, so the version always has a whole folder, and the old one goes with the
        // unpacking folder.
        if (::renameat2(AT_FDCWD, unpacking.c_str(), AT_FDCWD, version_dir.c_str(), RENAME_EXCHANGE) == 0) {
            remove_tree_quietly(unpacking);
        } else {
            if (errno != EINVAL && errno != ENOSYS)
                return fail(errno_text(errno));
            // A file system without exchange: move the old folder aside, and back again if the new one can't
            // take its place.
            fs::path const aside = games_dir / id / REPLACED_FOLDER;
            remove_tree_quietly(aside);
            if (::rename(version_dir.c_str(), aside.c_str()) != 0)
                return fail(errno_text(errno));
            if (::rename(unpacking.c_str(), version_dir.c_str()) != 0) {
                int const err = errno;
                (void)::rename(aside.c_str(), version_dir.c_str());
                return fail(errno_text(err));
            }
            remove_tree_quietly(aside);
        }
    }
    Installed record;
    record.id = id;
    record.version = version;
    record.path = layout.path;
    record.entry = layout.entry;
    record.achievements = layout.achievements;
    record.dir = version;
    return record;
}

Result<Installed> install_game_package(fs::path const& games_dir, std::string const& id,
                                       std::string const& version, fs::path const& package) {
    QV_ASSIGN_OR_RETURN(archives::Archive archive,
                        archives::Archive::open(package, "The download isn't a valid game package."));
    auto manifest = archive.open_entry(MANIFEST_FILE_NAME);
    if (!manifest)
        return fail("The package has no zelmar.manifest.json.");
    QV_ASSIGN_OR_RETURN(PackageLayout layout, read_package_manifest(*manifest, id, version));
    manifest.reset();

    QV_ASSIGN_OR_RETURN(fs::path unpacking, prepare_unpacking_dir(games_dir, id));
    auto unpacked = archive.unpack_into(unpacking, game_rules());
    if (!unpacked) {
        // A folder or file that could not be made leaves the folder for the next install to clear; a refused
        // or damaged package, or one that doesn't fit the disk, leaves nothing.
        archives::UnpackStep const step = unpacked.error().step;
        if (step != archives::UnpackStep::OpenEntry && step != archives::UnpackStep::Create)
            remove_tree_quietly(unpacking);
        return unexpected(std::move(unpacked.error().error));
    }
    return place_unpacked_version(games_dir, id, version, unpacking, layout);
}

} // namespace quorvel::games
