#include "apps/desktop/components/unpack.hpp"

#include "apps/desktop/components/component.hpp"
#include "base/unique_fd.hpp"
#include "apps/desktop/games/package_install.hpp"
#include "base/files.hpp"
#include "config/platform_constants.hpp"

#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace quorvel::components {

namespace {

constexpr std::size_t COPY_BUFFER = 64 * 1024;
// A record is a few hundred bytes; a larger one is refused before it fills memory.
constexpr std::size_t MAX_META_BYTES = 1024 * 1024;

struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ArchiveEntry = std::unique_ptr<zip_file_t, ZipFileCloser>;

using Fd = quorvel::UniqueFd;

void remove_tree_quietly(fs::path const& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
}

std::string entry_error(zip_file_t* entry) {
    return zip_error_strerror(zip_file_get_error(entry));
}

// The entry's Unix mode bits, when the archive was made on a system that records them.
std::optional<std::uint32_t> unix_mode(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0 ||
        opsys != ZIP_OPSYS_UNIX)
        return std::nullopt;
    return attributes >> 16;
}

// The whole record entry; its checksum is checked by the last read.
Result<std::string> read_meta_entry(zip_file_t* entry) {
    std::string text;
    std::vector<char> buffer(COPY_BUFFER);
    for (;;) {
        zip_int64_t const n = zip_fread(entry, buffer.data(), buffer.size());
        if (n < 0)
            return fail(entry_error(entry));
        if (n == 0)
            return text;
        if (text.size() + static_cast<std::size_t>(n) > MAX_META_BYTES)
            return fail("it is larger than 1 MiB");
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

Result<Meta> read_archive_meta(zip_t* archive) {
    zip_int64_t const index = zip_name_locate(archive, META_FILE.data(), ZIP_FL_ENC_RAW);
    ArchiveEntry entry(index < 0 ? nullptr : zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
    if (!entry)
        return fail("The component has no component.json.");
    UserError const unreadable("Its component.json can't be read");
    auto text = read_meta_entry(entry.get());
    if (!text)
        return unexpected(unreadable.because(text.error()));
    auto meta = read_meta(*text);
    if (!meta)
        return unexpected(unreadable.because(meta.error()));
    return std::move(*meta);
}

Result<void> check_meta(Meta const& meta, std::string const& id, std::string const& version) {
    auto const target = config::EDITOR_COMPONENT_TARGET;
    if (meta.id != id || meta.version != version || meta.target != target)
        return fail("The download is " + meta.id + " " + meta.version + " for " + meta.target + ", not " +
                    id + " " + version + " for " + std::string(target) + ".");
    if (meta.plugin > SUPPORTED_PLUGIN)
        return fail(id + " " + version + " needs a newer Quorvel. Update Quorvel, then install it again.");
    return {};
}

// Copies one entry into a new file through a fixed buffer, to the entry's end (which runs its checksum).
Result<void> copy_entry(zip_file_t* entry, fs::path const& target, mode_t mode, std::vector<char>& buffer) {
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    if (out.get() < 0)
        return fail(errno_text(errno));
    for (;;) {
        zip_int64_t const n = zip_fread(entry, buffer.data(), buffer.size());
        if (n < 0)
            return fail(entry_error(entry));
        if (n == 0)
            break;
        if (!write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))))
            return fail(errno_text(errno));
    }
    if (!out.close())
        return fail(errno_text(errno));
    return {};
}

Result<void> unpack_entries(zip_t* archive, fs::path const& unpacking) {
    std::vector<char> buffer(COPY_BUFFER);
    zip_int64_t const count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        auto const index = static_cast<zip_uint64_t>(i);
        ArchiveEntry entry(zip_fopen_index(archive, index, 0));
        if (!entry)
            return fail(zip_strerror(archive));
        char const* raw = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
        if (raw == nullptr)
            continue;
        std::string_view const name(raw);
        auto const enclosed = games::enclosed_entry_path(name);
        if (!enclosed)
            continue;
        auto const mode = unix_mode(archive, index);
        if (mode && (*mode & S_IFMT) == S_IFLNK)
            return fail("The component holds a link (" + enclosed->generic_string() +
                        "), which Quorvel doesn't unpack.");
        fs::path const target = unpacking / *enclosed;
        std::error_code ec;
        if (name.ends_with('/') || name.ends_with('\\')) {
            fs::create_directories(target, ec);
            if (ec)
                return fail(ec.message());
            continue;
        }
        fs::create_directories(target.parent_path(), ec);
        if (ec)
            return fail(ec.message());
        // The component's programs must stay runnable, but no set-id, sticky or group/other write bit ever
        // comes from an archive.
        mode_t const file_mode = mode && (*mode & 0111) != 0 ? 0755 : 0644;
        QV_TRY(copy_entry(entry.get(), target, file_mode, buffer));
    }
    return {};
}

bool is_plain_file(fs::path const& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

bool something_at(fs::path const& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Puts the unpacked folder in place of "current"; the previous version waits in ".old" meanwhile.
Result<void> swap_in(fs::path const& root, fs::path const& unpacking) {
    fs::path const current = root / CURRENT_FOLDER;
    fs::path const old = root / OLD_FOLDER;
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
    remove_tree_quietly(old);
    return {};
}

} // namespace

Result<void> install_component(fs::path const& root, std::string const& id, std::string const& version,
                               fs::path const& archive_path) {
    Fd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return fail(errno_text(errno));
    int zip_error = 0;
    Archive archive(zip_fdopen(fd.get(), ZIP_RDONLY | ZIP_CHECKCONS, &zip_error));
    if (!archive)
        return fail("The download isn't a valid component.");
    fd.release(); // the archive owns it now and closes it when it goes

    QV_ASSIGN_OR_RETURN(Meta meta, read_archive_meta(archive.get()));
    QV_TRY(check_meta(meta, id, version));

    fs::path const unpacking = root / UNPACKING_FOLDER;
    remove_tree_quietly(unpacking);
    std::error_code ec;
    fs::create_directories(unpacking, ec);
    if (ec)
        return fail(ec.message());
    if (auto unpacked = unpack_entries(archive.get(), unpacking); !unpacked) {
        remove_tree_quietly(unpacking);
        return unpacked;
    }
    archive.reset();

    if (!is_plain_file(unpacking / EDITOR_CLI_FILE) || !is_plain_file(unpacking / LAUNCHER_PAGE_FILE)) {
        remove_tree_quietly(unpacking);
        return fail("The component is missing its runtime or launcher.");
    }
    return swap_in(root, unpacking);
}

} // namespace quorvel::components
