#include "apps/desktop/games/package_install.hpp"

#include "base/files.hpp"
#include "base/unique_fd.hpp"

#include <zip.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace quorvel::games {

namespace {

constexpr std::size_t COPY_BUFFER = 64 * 1024;

struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ArchiveEntry = std::unique_ptr<zip_file_t, ZipFileCloser>;

using Fd = quorvel::UniqueFd;

UnpackError entry_read_error(zip_file_t* entry) {
    zip_error_t* error = zip_file_get_error(entry);
    return {zip_error_code_zip(error) == ZIP_ER_CRC, zip_error_strerror(error)};
}

// An archive entry as the manifest reader's stream; the checksum failure arrives with its last read.
class EntrySource final : public ByteSource {
  public:
    explicit EntrySource(zip_file_t* entry) : m_entry(entry) {}
    Result<std::size_t> read(std::span<char> buffer) override {
        zip_int64_t const n = zip_fread(m_entry, buffer.data(), buffer.size());
        if (n < 0)
            return fail(entry_read_error(m_entry).text);
        return static_cast<std::size_t>(n);
    }

  private:
    zip_file_t* m_entry;
};

void remove_tree_quietly(fs::path const& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
}

bool is_link_entry(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0)
        return false;
    return opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

// Copies one entry into an open file, through a fixed buffer, to the entry's end (which runs its checksum).
Result<void> copy_entry(zip_file_t* entry, Fd out, std::string_view shown_path, std::vector<char>& buffer) {
    for (;;) {
        zip_int64_t const n = zip_fread(entry, buffer.data(), buffer.size());
        if (n < 0)
            return fail(unpack_error_message(shown_path, entry_read_error(entry)));
        if (n == 0)
            break;
        if (!write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))))
            return fail(unpack_error_message(shown_path, {false, errno_text(errno)}));
    }
    if (!out.close())
        return fail(unpack_error_message(shown_path, {false, errno_text(errno)}));
    return {};
}

} // namespace

std::optional<fs::path> enclosed_entry_path(std::string_view name) {
    if (name.empty() || name.find('\0') != std::string_view::npos || name.front() == '/' ||
        name.front() == '\\' || name.find(':') != std::string_view::npos)
        return std::nullopt;
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        auto const end = std::min(name.find_first_of("/\\", start), name.size());
        std::string_view const part = name.substr(start, end - start);
        if (part == "..") {
            if (parts.empty())
                return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    if (parts.empty())
        return std::nullopt;
    fs::path out;
    for (auto part : parts)
        out /= std::string(part);
    return out;
}

std::string unpack_error_message(std::string_view entry_path, UnpackError const& error) {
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
            fs::path const aside = games_dir / id / ".replaced";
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
    Fd fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return fail(errno_text(errno));
    int zip_error = 0;
    Archive archive(zip_fdopen(fd.get(), ZIP_RDONLY | ZIP_CHECKCONS, &zip_error));
    if (!archive)
        return fail("The download isn't a valid game package.");
    fd.release(); // the archive owns it now

    zip_int64_t const manifest_index =
        zip_name_locate(archive.get(), MANIFEST_FILE_NAME.data(), ZIP_FL_ENC_RAW);
    ArchiveEntry manifest_entry(
        manifest_index < 0 ? nullptr
                           : zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(manifest_index), 0));
    if (!manifest_entry)
        return fail("The package has no zelmar.manifest.json.");
    EntrySource manifest_source(manifest_entry.get());
    QV_ASSIGN_OR_RETURN(PackageLayout layout, read_package_manifest(manifest_source, id, version));
    manifest_entry.reset();

    QV_ASSIGN_OR_RETURN(fs::path unpacking, prepare_unpacking_dir(games_dir, id));

    std::vector<char> buffer(COPY_BUFFER);
    zip_int64_t const count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        auto const index = static_cast<zip_uint64_t>(i);
        ArchiveEntry entry(zip_fopen_index(archive.get(), index, 0));
        if (!entry)
            return fail(zip_strerror(archive.get()));
        char const* raw = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
        if (!raw)
            continue;
        std::string_view const name(raw);
        auto const enclosed = enclosed_entry_path(name);
        if (!enclosed)
            continue;
        std::string const shown = enclosed->generic_string();
        if (is_link_entry(archive.get(), index)) {
            remove_tree_quietly(unpacking);
            return fail("The package holds a link (" + shown +
                        "), which Quorvel doesn't unpack. Ask the developer to publish it again.");
        }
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
        // The file's mode is the program's own, never the archive's: no set-id or executable bits arrive.
        Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (out.get() < 0)
            return fail(errno_text(errno));
        if (auto copied = copy_entry(entry.get(), std::move(out), shown, buffer); !copied) {
            remove_tree_quietly(unpacking);
            return unexpected(std::move(copied).error());
        }
    }
    return place_unpacked_version(games_dir, id, version, unpacking, layout);
}

} // namespace quorvel::games
