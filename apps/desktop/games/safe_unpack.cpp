#include "apps/desktop/games/safe_unpack.hpp"

#include "base/files.hpp"
#include "base/saturating.hpp"
#include "base/unique_fd.hpp"

#include <unordered_set>

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace quorvel::games {

namespace {

constexpr std::size_t COPY_BUFFER = 64 * 1024;

std::mutex s_probe_mutex;
FreeSpaceProbe s_probe_for_testing;

std::optional<DiskRoom> free_space(fs::path const& folder) {
    {
        std::lock_guard lock(s_probe_mutex);
        if (s_probe_for_testing)
            return s_probe_for_testing(folder);
    }
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0)
        return std::nullopt;
    // A file system that keeps no inode count (f_files 0) has no inode limit to respect.
    std::optional<std::uint64_t> inodes;
    if (info.f_files != 0)
        inodes = std::uint64_t(info.f_favail);
    return DiskRoom(std::uint64_t(info.f_bavail) * std::uint64_t(info.f_frsize),
                    std::max<std::uint64_t>(info.f_bsize, 1), inodes);
}

bool is_lack_of_room(int error) {
    return error == ENOSPC || error == EDQUOT;
}

std::string zip_error_strerror_code(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

UnpackError entry_read_error(zip_file_t* entry) {
    zip_error_t* error = zip_file_get_error(entry);
    return {zip_error_code_zip(error) == ZIP_ER_CRC, zip_error_strerror(error)};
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

bool is_folder_name(std::string_view name) {
    return name.ends_with('/') || name.ends_with('\\');
}

// What the entries take of a disk: whole blocks (at least one per file and folder) and one inode each, the
// folders that only appear in paths counted once.
class RoomNeeded {
  public:
    explicit RoomNeeded(std::uint64_t block) : m_block(block) {}

    void add_file(std::string_view path, std::uint64_t size) {
        std::uint64_t const past = size % m_block;
        std::uint64_t const whole = size == 0   ? m_block
                                    : past == 0 ? size
                                                : saturating_add(size, m_block - past);
        m_bytes = saturating_add(m_bytes, whole);
        ++m_inodes;
        add_parents(path);
    }
    void add_folder(std::string_view path) {
        add_parents(path);
        add_one_folder(path);
    }
    bool fits(DiskRoom const& room) const {
        return m_bytes <= room.bytes && (!room.inodes || m_inodes <= *room.inodes);
    }

  private:
    // From the nearest parent up, stopping at the first one already counted, so each folder is walked once.
    void add_parents(std::string_view path) {
        for (auto slash = path.rfind('/'); slash != std::string_view::npos && slash != 0;
             slash = path.rfind('/', slash - 1)) {
            if (!add_one_folder(path.substr(0, slash)))
                return;
        }
    }
    bool add_one_folder(std::string_view path) {
        if (!m_folders.emplace(path).second)
            return false;
        m_bytes = saturating_add(m_bytes, m_block);
        ++m_inodes;
        return true;
    }

    std::uint64_t m_block;
    std::uint64_t m_bytes = 0;
    std::uint64_t m_inodes = 0;
    std::unordered_set<std::string> m_folders;
};

Unexpected<UnpackFailure> failed(UnpackStep step, std::string message) {
    return unexpected(UnpackFailure{step, UserError(std::move(message))});
}

// Copies one entry into an open file through a fixed buffer, to the entry's end (which runs its checksum).
// It never writes more than the entry declares: a longer or a shorter entry is damaged.
Expected<void, UnpackError> copy_entry(zip_file_t* entry, UniqueFd out, std::uint64_t declared,
                                       std::vector<char>& buffer) {
    std::uint64_t written = 0;
    for (;;) {
        // One byte more than what is left is asked for, so that an entry running past its size shows.
        std::uint64_t const left = declared - written;
        std::size_t const want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left + 1));
        zip_int64_t const n = zip_fread(entry, buffer.data(), want);
        if (n < 0)
            return unexpected(entry_read_error(entry));
        if (n == 0)
            break;
        if (static_cast<std::uint64_t>(n) > left)
            return unexpected(UnpackError{true, zip_error_strerror_code(ZIP_ER_INCONS)});
        if (!write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))))
            return unexpected(UnpackError{false, errno_text(errno)});
        written += static_cast<std::uint64_t>(n);
    }
    if (written != declared)
        return unexpected(UnpackError{true, zip_error_strerror_code(ZIP_ER_INCONS)});
    if (!out.close())
        return unexpected(UnpackError{false, errno_text(errno)});
    return {};
}

} // namespace

void set_free_space_probe_for_testing(FreeSpaceProbe probe) {
    std::lock_guard lock(s_probe_mutex);
    s_probe_for_testing = std::move(probe);
}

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

ArchiveEntryStream::~ArchiveEntryStream() {
    if (m_file)
        zip_fclose(m_file);
}

ArchiveEntryStream::ArchiveEntryStream(ArchiveEntryStream&& other) noexcept
    : m_file(std::exchange(other.m_file, nullptr)) {}

Result<std::size_t> ArchiveEntryStream::read(std::span<char> buffer) {
    zip_int64_t const n = zip_fread(m_file, buffer.data(), buffer.size());
    if (n < 0)
        return fail(entry_read_error(m_file).text);
    return static_cast<std::size_t>(n);
}

Result<Archive> Archive::open(fs::path const& file, std::string_view not_an_archive) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return fail(errno_text(errno));
    // The full consistency check also refuses two entries of one name, which is the only failure it gives
    // as "exists", after every other check has passed; such an archive is read again without that one
    // check, and the later entry of a name replaces the earlier.
    int zip_error = 0;
    zip_t* archive = zip_fdopen(fd.get(), ZIP_RDONLY | ZIP_CHECKCONS, &zip_error);
    bool const repeated_names = archive == nullptr && zip_error == ZIP_ER_EXISTS;
    if (repeated_names)
        archive = zip_fdopen(fd.get(), ZIP_RDONLY, &zip_error);
    if (!archive)
        return fail(std::string(not_an_archive));
    fd.release(); // the archive owns it now and closes it when it goes
    return Archive(archive, repeated_names);
}

Archive::Archive(Archive&& other) noexcept
    : m_archive(std::exchange(other.m_archive, nullptr)), m_repeated_names(other.m_repeated_names) {}

Archive& Archive::operator=(Archive&& other) noexcept {
    if (this != &other) {
        if (m_archive)
            zip_discard(m_archive);
        m_archive = std::exchange(other.m_archive, nullptr);
        m_repeated_names = other.m_repeated_names;
    }
    return *this;
}

Archive::~Archive() {
    if (m_archive)
        zip_discard(m_archive);
}

std::optional<ArchiveEntryStream> Archive::open_entry(std::string_view name) {
    std::string const exact(name);
    zip_int64_t index = -1;
    if (m_repeated_names) {
        // The reader's look-up finds the first entry of a name; the one unpacked last is what counts.
        for (zip_int64_t i = zip_get_num_entries(m_archive, 0) - 1; i >= 0 && index < 0; --i) {
            char const* raw = zip_get_name(m_archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
            if (raw != nullptr && exact == raw)
                index = i;
        }
    } else {
        index = zip_name_locate(m_archive, exact.c_str(), ZIP_FL_ENC_RAW);
    }
    if (index < 0)
        return std::nullopt;
    zip_file_t* file = zip_fopen_index(m_archive, static_cast<zip_uint64_t>(index), 0);
    if (!file)
        return std::nullopt;
    return ArchiveEntryStream(file);
}

Expected<void, UnpackFailure> Archive::unpack_into(fs::path const& folder, UnpackRules const& rules) {
    // First the whole plan from the directory: folders, the files with their declared sizes, and no link, so
    // that a refusal or a disk too small writes nothing.
    auto const room = free_space(folder);
    RoomNeeded needed(room ? std::max<std::uint64_t>(room->block, 1) : 1);
    // The plan is the archive's own directory: an entry's name, kind and declared size are read from it again
    // when the entry is written, so that nothing per entry is held beside the reader's records, which are
    // already the bulk of the memory for an archive of many small entries.
    enum class Kind { skipped, directory, file };
    auto const kind_of = [this](zip_uint64_t index, std::optional<fs::path>& enclosed) {
        char const* raw = zip_get_name(m_archive, index, ZIP_FL_ENC_RAW);
        enclosed = raw == nullptr ? std::nullopt : enclosed_entry_path(raw);
        if (!enclosed)
            return Kind::skipped;
        return is_folder_name(raw) ? Kind::directory : Kind::file;
    };
    auto const declared_size = [this](zip_uint64_t index) -> std::optional<std::uint64_t> {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(m_archive, index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0)
            return std::nullopt;
        return stat.size;
    };
    auto const count = static_cast<zip_uint64_t>(std::max<zip_int64_t>(zip_get_num_entries(m_archive, 0), 0));
    std::optional<fs::path> enclosed;
    std::optional<std::string> first_file;
    for (zip_uint64_t index = 0; index < count; ++index) {
        Kind const kind = kind_of(index, enclosed);
        if (kind == Kind::skipped)
            continue;
        auto const mode = unix_mode(m_archive, index);
        if (mode && (*mode & S_IFMT) == S_IFLNK)
            return failed(UnpackStep::Link, rules.link_message(enclosed->generic_string()));
        if (kind == Kind::directory) {
            needed.add_folder(enclosed->generic_string());
            continue;
        }
        auto const size = declared_size(index);
        if (!size)
            return failed(UnpackStep::OpenEntry, zip_strerror(m_archive));
        needed.add_file(enclosed->generic_string(), *size);
        if (!first_file)
            first_file = enclosed->generic_string();
    }
    auto const no_room = [&](std::string const& path, int error) {
        return failed(UnpackStep::NoSpace, rules.copy_message(path, UnpackError{false, errno_text(error)}));
    };
    if (room && !needed.fits(*room))
        return no_room(first_file.value_or(std::string()), ENOSPC);

    // A folder or file that can't be made for lack of room ends like a disk found too small; any other cause
    // is the system's own text.
    std::error_code ec;
    for (zip_uint64_t index = 0; index < count; ++index) {
        if (kind_of(index, enclosed) != Kind::directory)
            continue;
        fs::path const& relative = *enclosed;
        fs::create_directories(folder / relative, ec);
        if (ec && is_lack_of_room(ec.value()))
            return no_room(relative.generic_string(), ec.value());
        if (ec)
            return failed(UnpackStep::Create, ec.message());
    }
    std::vector<char> buffer(COPY_BUFFER);
    for (zip_uint64_t index = 0; index < count; ++index) {
        if (kind_of(index, enclosed) != Kind::file)
            continue;
        // The directory was read once already; an entry whose size can't be read now is refused as then.
        auto const size = declared_size(index);
        if (!size)
            return failed(UnpackStep::OpenEntry, zip_strerror(m_archive));
        std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> entry(zip_fopen_index(m_archive, index, 0),
                                                                &zip_fclose);
        if (!entry)
            return failed(UnpackStep::OpenEntry, zip_strerror(m_archive));
        fs::path const& relative = *enclosed;
        fs::path const target = folder / relative;
        fs::create_directories(target.parent_path(), ec);
        if (ec && is_lack_of_room(ec.value()))
            return no_room(relative.generic_string(), ec.value());
        if (ec)
            return failed(UnpackStep::Create, ec.message());
        auto const mode = rules.file_mode(unix_mode(m_archive, index));
        // A link already at the target (which no archive can make, but a folder might hold) is never
        // followed. A later entry of the same name replaces the file.
        UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
        if (out.get() < 0) {
            int const error = errno;
            if (is_lack_of_room(error))
                return no_room(relative.generic_string(), error);
            return failed(UnpackStep::Create, errno_text(error));
        }
        auto copied = copy_entry(entry.get(), std::move(out), *size, buffer);
        if (!copied)
            return failed(UnpackStep::Copy, rules.copy_message(relative.generic_string(), copied.error()));
    }
    return {};
}

} // namespace quorvel::games
