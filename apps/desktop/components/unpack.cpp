/*
 * Installs a downloaded component archive. The archive is opened, its component.json is read and
 * checked against the expected id, version, target and plugin, and the archive is unpacked under
 * fixed mode rules into a fresh unpacking folder. The required files are checked, and then the
 * folder is renamed over "current", with the previous version kept in ".old" until the swap
 * succeeds. An flock on the component's root folder marks an installation under way.
 * `clear_install_leftovers` restores ".old" when "current" is missing and deletes the working
 * names.
 */
#include "apps/desktop/components/unpack.hpp"

#include "apps/desktop/archives/safe_unpack.hpp"
#include "apps/desktop/components/component.hpp"
#include "base/files.hpp"
#include "config/platform_constants.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace quorvel::components {

namespace {

void remove_tree_quietly(fs::path const& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
}

// The whole record entry; its checksum is checked by the last read. It is never read past the cap.
Result<std::string> read_meta_entry(archives::ArchiveEntryStream& entry) {
    // Reads in 64 KiB blocks until a read returns 0. The cap is checked before each append, so the
    // text never grows past `MAX_META_BYTES`.
    std::string text;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        QV_ASSIGN_OR_RETURN(std::size_t const n, entry.read(buffer));
        if (n == 0)
            return text;
        if (text.size() + n > MAX_META_BYTES)
            return fail("it is larger than 1 MiB");
        text.append(buffer.data(), n);
    }
}

Result<Meta> read_archive_meta(archives::Archive& archive) {
    auto entry = archive.open_entry(META_FILE);
    if (!entry)
        return fail("The component has no component.json.");
    // Both failures below start with the same lead; `because` adds the cause.
    UserError const unreadable("Its component.json can't be read");
    auto text = read_meta_entry(*entry);
    if (!text)
        return unexpected(unreadable.because(text.error()));
    auto meta = read_meta(*text);
    if (!meta)
        return unexpected(unreadable.because(meta.error()));
    return std::move(*meta);
}

Result<void> check_meta(Meta const& meta, std::string const& id, std::string const& version) {
    auto const target = config::EDITOR_COMPONENT_TARGET;
    // Any mismatch gives the full comparison, for example "The download is orx 1.4.0 for
    // x86_64-unknown-linux-gnu, not orx 1.3.0 for x86_64-unknown-linux-gnu."
    if (meta.id != id || meta.version != version || meta.target != target)
        return fail("The download is " + meta.id + " " + meta.version + " for " + meta.target + ", not " +
                    id + " " + version + " for " + std::string(target) + ".");
    // A plugin version equal to or lower than the supported one passes; only a higher one is
    // refused.
    if (meta.plugin > SUPPORTED_PLUGIN)
        return fail(id + " " + version + " needs a newer Quorvel. Update Quorvel, then install it again.");
    return {};
}

// The component's programs must stay runnable, but no set-id, sticky or group/other write bit ever comes
// from an archive.
archives::UnpackRules const& component_rules() {
    // Any execute bit gives 0755 and anything else, including a missing mode, gives 0644. For
    // example, 04775 becomes 0755 and 0666 becomes 0644. `stop` stays empty here and is set on a
    // copy for each installation.
    static archives::UnpackRules const rules{
        [](std::optional<std::uint32_t> mode) { return mode && (*mode & 0111) != 0 ? 0755u : 0644u; },
        [](std::string_view path) {
            return "The component holds a link (" + std::string(path) + "), which Quorvel doesn't unpack.";
        },
        [](std::string_view, archives::UnpackError const& error) { return error.text; },
        {}, // set for each installation
    };
    return rules;
}

bool is_plain_file(fs::path const& path) {
    std::error_code ec;
    // `symlink_status` does not follow links, so a link to a file is not a plain file.
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

bool something_at(fs::path const& path) {
    std::error_code ec;
    // Something counts as present only when its type is found and no error came back.
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Puts the unpacked folder in place of "current"; the previous version waits in ".old" meanwhile.
Result<void> swap_in(fs::path const& root, fs::path const& unpacking) {
    fs::path const current = root / CURRENT_FOLDER;
    fs::path const old = root / OLD_FOLDER;
    // ".old" is cleared first, because renaming a directory onto a non-empty directory fails.
    remove_tree_quietly(old);
    bool const replacing = something_at(current);
    if (replacing && ::rename(current.c_str(), old.c_str()) != 0)
        return fail(errno_text(errno));
    if (::rename(unpacking.c_str(), current.c_str()) != 0) {
        int const err = errno;
        // The previous version goes back, so a failed swap still leaves a working component.
        if (replacing)
            (void)::rename(old.c_str(), current.c_str());
        return fail(errno_text(err));
    }
    // ".old" is deleted only after the new version is in place.
    remove_tree_quietly(old);
    return {};
}

} // namespace

// Creates the folder if needed and tries a non-blocking exclusive flock on it. An empty optional
// means another open of the folder, in this process or another, holds the lock. The hold lasts as
// long as the returned descriptor.
Result<std::optional<UniqueFd>> hold_component_folder(fs::path const& root) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec)
        return fail(ec.message());
    UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        return fail(errno_text(errno));
    if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return std::optional<UniqueFd>();
        return fail(errno_text(errno));
    }
    return std::optional<UniqueFd>(std::move(folder));
}

// Creates nothing, so a missing folder, like a folder that is already held, gives no hold.
std::optional<UniqueFd> try_hold_component_folder(fs::path const& root) {
    UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0 || ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0)
        return std::nullopt;
    return folder;
}

void clear_install_leftovers(fs::path const& root) {
    fs::path const current = root / CURRENT_FOLDER;
    fs::path const old = root / OLD_FOLDER;
    std::error_code ec;
    // Restores ".old" only when "current" is missing and ".old" is a directory with a plain
    // component.json, as after a stop between the two renames of `swap_in`. Otherwise ".old" is
    // deleted.
    if (!something_at(current) && fs::symlink_status(old, ec).type() == fs::file_type::directory &&
        is_plain_file(old / META_FILE))
        (void)::rename(old.c_str(), current.c_str());
    remove_tree_quietly(root / UNPACKING_FOLDER);
    remove_tree_quietly(old);
    fs::remove(root / DOWNLOAD_FILE, ec);
}

// Returns whether it cleared; the hold is released when `held` goes at return.
bool clear_install_leftovers_unless_held(fs::path const& root) {
    auto const held = try_hold_component_folder(root);
    if (held)
        clear_install_leftovers(root);
    return held.has_value();
}

Result<void> install_component(fs::path const& root, std::string const& id, std::string const& version,
                               fs::path const& archive_path, std::function<bool()> stop) {
    QV_ASSIGN_OR_RETURN(archives::Archive archive,
                        archives::Archive::open(archive_path, "The download isn't a valid component."));
    QV_ASSIGN_OR_RETURN(Meta meta, read_archive_meta(archive));
    QV_TRY(check_meta(meta, id, version));

    fs::path const unpacking = root / UNPACKING_FOLDER;
    // Removes any earlier unpacking first, so nothing stale mixes with the new files.
    remove_tree_quietly(unpacking);
    std::error_code ec;
    fs::create_directories(unpacking, ec);
    if (ec)
        return fail(ec.message());
    archives::UnpackRules rules = component_rules();
    // The unpacking checks `stop` and can end early through it.
    rules.stop = std::move(stop);
    if (auto unpacked = archive.unpack_into(unpacking, rules); !unpacked) {
        remove_tree_quietly(unpacking);
        return unexpected(std::move(unpacked.error().error));
    }
    // The archive is closed before the checks and renames.
    { archives::Archive closing = std::move(archive); }

    // Both required files must be plain files; a link or a missing file fails the installation and
    // drops the unpacked folder.
    if (!is_plain_file(unpacking / EDITOR_CLI_FILE) || !is_plain_file(unpacking / LAUNCHER_PAGE_FILE)) {
        remove_tree_quietly(unpacking);
        return fail("The component is missing its runtime or launcher.");
    }
    return swap_in(root, unpacking);
}

} // namespace quorvel::components
