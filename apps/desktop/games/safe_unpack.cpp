#include "apps/desktop/games/safe_unpack.hpp"

#include "apps/desktop/games/zip_records.hpp"
#include "base/files.hpp"
#include "base/saturating.hpp"
#include "base/unique_fd.hpp"

#include <unordered_set>

#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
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

// What the copy of an entry moves at a time: for large files, far fewer system calls than 64 KiB.
constexpr std::size_t COPY_BUFFER = 256 * 1024;
// What the view of a slice reads of the file at a time: the reader asks for a record's parts one by one.
constexpr std::size_t VIEW_BUFFER = 64 * 1024;
// What a walk of the directory reads at a time; it holds the longest record (46 bytes and three fields of
// up to 65,535 bytes).
constexpr std::size_t DIRECTORY_BUFFER = 256 * 1024;

std::atomic<std::size_t> s_slice_entries_for_testing{0};

std::size_t slice_entries() {
    std::size_t const set = s_slice_entries_for_testing.load();
    return set != 0 ? set : ARCHIVE_SLICE_ENTRIES;
}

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

struct ZipDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipDiscard>;

// Opens an archive through `open(flags, &error)` with the reader's full consistency check. That check also
// refuses two entries of one name, which is the only failure it gives as "exists", after every other check
// has passed; such an archive is read again without that one check, and the later entry of a name replaces
// the earlier.
template <class Open> zip_t* open_checked(Open const& open, bool& repeated_names, int& zip_error) {
    zip_t* archive = open(ZIP_RDONLY | ZIP_CHECKCONS, &zip_error);
    repeated_names = archive == nullptr && zip_error == ZIP_ER_EXISTS;
    if (repeated_names)
        archive = open(ZIP_RDONLY, &zip_error);
    return archive;
}

// Reads exactly [at, at + length) of the file; false when the file is shorter or can't be read.
bool read_at(int fd, char* out, std::size_t length, std::uint64_t at) {
    while (length > 0) {
        ssize_t const n = ::pread(fd, out, length, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        out += n;
        length -= static_cast<std::size_t>(n);
        at += static_cast<std::uint64_t>(n);
    }
    return true;
}

struct DirectoryPlace {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t count = 0;
};

// Where the archive's directory lies by its end records, taken as the reader takes them under its full
// check: the one end record whose comment ends the file, the ZIP64 end record when a locator stands right
// before it, one disk, and a directory that ends where the end records begin. None for anything else (two
// such end records among them), which is left to the reader's own verdict on the whole file.
std::optional<DirectoryPlace> find_directory(int fd, std::uint64_t file_size) {
    using namespace zip_records;
    std::uint64_t const tail_length =
        std::min<std::uint64_t>(file_size, END_RECORD_LENGTH + MAX_COMMENT_LENGTH + ZIP64_LOCATOR_LENGTH);
    std::uint64_t const tail_at = file_size - tail_length;
    std::string tail(static_cast<std::size_t>(tail_length), '\0');
    if (!read_at(fd, tail.data(), tail.size(), tail_at))
        return std::nullopt;
    std::string_view const view(tail);
    std::optional<std::size_t> found;
    for (std::size_t at = 0; at + END_RECORD_LENGTH <= view.size(); ++at) {
        if (u32(view, at) != END_RECORD_SIGNATURE ||
            at + END_RECORD_LENGTH + u16(view, at + 20) != view.size())
            continue;
        if (found)
            return std::nullopt;
        found = at;
    }
    if (!found)
        return std::nullopt;
    std::size_t const e = *found;
    if (u16(view, e + 4) != 0 || u16(view, e + 6) != 0 || u16(view, e + 8) != u16(view, e + 10))
        return std::nullopt;
    DirectoryPlace place{u32(view, e + 16), u32(view, e + 12), u16(view, e + 10)};
    std::uint64_t directory_end = tail_at + e;
    if (e >= ZIP64_LOCATOR_LENGTH && u32(view, e - ZIP64_LOCATOR_LENGTH) == ZIP64_LOCATOR_SIGNATURE) {
        std::size_t const locator = e - ZIP64_LOCATOR_LENGTH;
        std::uint64_t const locator_at = tail_at + locator;
        std::uint64_t const record_at = u64(view, locator + 8);
        if (u32(view, locator + 4) != 0 || record_at > locator_at ||
            locator_at - record_at < ZIP64_END_RECORD_LENGTH)
            return std::nullopt;
        std::string record(ZIP64_END_RECORD_LENGTH, '\0');
        if (!read_at(fd, record.data(), record.size(), record_at))
            return std::nullopt;
        if (u32(record, 0) != ZIP64_END_RECORD_SIGNATURE || u64(record, 4) != locator_at - record_at - 12 ||
            u32(record, 16) != 0 || u32(record, 20) != 0 || u64(record, 24) != u64(record, 32))
            return std::nullopt;
        place = DirectoryPlace{u64(record, 48), u64(record, 40), u64(record, 32)};
        directory_end = record_at;
    }
    if (place.offset > directory_end || place.size != directory_end - place.offset)
        return std::nullopt;
    return place;
}

// Reads the directory's records in order through a fixed buffer and gives each to `each(index, at,
// record)`, the record's bytes with its name, extra fields and comment; false as soon as `each` does, a
// record is not whole within the directory, or the records are not exactly the directory's count and size.
template <class Each> bool walk_directory(int fd, DirectoryPlace const& place, Each&& each) {
    using namespace zip_records;
    std::vector<char> buffer(DIRECTORY_BUFFER);
    std::uint64_t const end = place.offset + place.size;
    std::uint64_t buffer_at = place.offset;
    std::size_t held = 0;
    std::uint64_t at = place.offset;
    // Makes [at, at + length) held, or false when it runs past the directory or can't be read.
    auto const hold = [&](std::size_t length) {
        if (end - at < length)
            return false;
        if (at - buffer_at + length <= held)
            return true;
        buffer_at = at;
        held = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - at));
        return read_at(fd, buffer.data(), held, at);
    };
    std::uint64_t index = 0;
    for (; at < end; ++index) {
        if (index == place.count || !hold(DIRECTORY_HEADER_LENGTH))
            return false;
        std::string_view const header(buffer.data() + (at - buffer_at), DIRECTORY_HEADER_LENGTH);
        if (u32(header, 0) != DIRECTORY_HEADER_SIGNATURE)
            return false;
        std::size_t const length = DIRECTORY_HEADER_LENGTH + std::size_t(u16(header, 28)) +
                                   std::size_t(u16(header, 30)) + std::size_t(u16(header, 32));
        if (!hold(length))
            return false;
        if (!each(index, at, std::string_view(buffer.data() + (at - buffer_at), length)))
            return false;
        at += length;
    }
    return index == place.count;
}

// What the reader checks of a whole archive that a slice of it can't show: the entry's local header, its
// name and its data end before the directory starts.
bool entry_before_directory(std::string_view record, std::uint64_t directory_offset) {
    using namespace zip_records;
    std::size_t const name_length = u16(record, 28);
    std::uint64_t compressed = u32(record, 20);
    std::uint64_t offset = u32(record, 42);
    // The ZIP64 block holds the uncompressed size, the compressed size and the offset, each only when its
    // own field is full, in that order.
    std::string_view const zip64 =
        zip64_extra(record.substr(DIRECTORY_HEADER_LENGTH + name_length, u16(record, 30)));
    std::size_t field = u32(record, 24) == 0xFFFFFFFF ? 8 : 0;
    auto const widen = [&](std::uint64_t& value) {
        if (value != 0xFFFFFFFF)
            return;
        if (zip64.size() >= field + 8)
            value = u64(zip64, field);
        field += 8;
    };
    widen(compressed);
    widen(offset);
    return saturating_add(saturating_add(offset, compressed), LOCAL_HEADER_LENGTH + name_length) <=
           directory_offset;
}

// Whether the record's name is `name` as the reader gives it, which turns each NUL of a stored name into a
// space.
bool record_names(std::string_view record, std::string_view name) {
    using namespace zip_records;
    std::size_t const length = u16(record, 28);
    if (length != name.size())
        return false;
    for (std::size_t i = 0; i < length; ++i) {
        char const stored = record[DIRECTORY_HEADER_LENGTH + i];
        if ((stored == '\0' ? ' ' : stored) != name[i])
            return false;
    }
    return true;
}

} // namespace

// An archive of many entries: its directory's place and where every slice of it starts.
struct ArchiveSlices {
    UniqueFd fd;
    DirectoryPlace directory;
    std::uint64_t per_slice = 0;
    std::vector<std::uint64_t> starts; // where each slice's first record starts

    std::uint64_t end_of(std::size_t slice) const {
        return slice + 1 < starts.size() ? starts[slice + 1] : directory.offset + directory.size;
    }
    std::uint64_t records_of(std::size_t slice) const {
        return std::min<std::uint64_t>(per_slice, directory.count - slice * per_slice);
    }
};

namespace {

// The archive as the reader sees one part of it: the file's bytes [0, shown), which end with the part's
// directory records, then end records that say the directory is those records alone. The entries' offsets
// in the records stay those of the file.
class ViewSource {
  public:
    ViewSource(std::shared_ptr<ArchiveSlices const> slices, std::uint64_t first, std::uint64_t end,
               std::uint64_t count)
        : m_slices(std::move(slices)), m_shown(end),
          m_tail(zip_records::directory_end_records(
              first, end - first, count, zip_records::needs_zip64_end(first, end - first, count))) {
        zip_error_init(&m_error);
    }
    ~ViewSource() { zip_error_fini(&m_error); }
    ViewSource(ViewSource const&) = delete;
    ViewSource& operator=(ViewSource const&) = delete;

    static zip_int64_t callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
        auto* self = static_cast<ViewSource*>(state);
        switch (command) {
        case ZIP_SOURCE_OPEN:
            self->m_at = 0;
            return 0;
        case ZIP_SOURCE_READ:
            return self->read(static_cast<char*>(data), length);
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            if (length < sizeof(zip_stat_t)) {
                zip_error_set(&self->m_error, ZIP_ER_INVAL, 0);
                return -1;
            }
            auto* stat = static_cast<zip_stat_t*>(data);
            zip_stat_init(stat);
            stat->size = self->size();
            stat->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&self->m_error, data, length);
        case ZIP_SOURCE_FREE:
            delete self;
            return 0;
        case ZIP_SOURCE_SEEK: {
            zip_int64_t const to =
                zip_source_seek_compute_offset(self->m_at, self->size(), data, length, &self->m_error);
            if (to < 0)
                return -1;
            self->m_at = static_cast<std::uint64_t>(to);
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return static_cast<zip_int64_t>(self->m_at);
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_SUPPORTS_SEEKABLE;
        default:
            zip_error_set(&self->m_error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }

  private:
    std::uint64_t size() const { return m_shown + m_tail.size(); }

    zip_int64_t read(char* out, std::uint64_t want) {
        want = std::min<std::uint64_t>(want, size() - std::min(m_at, size()));
        std::uint64_t done = 0;
        while (done < want) {
            std::uint64_t const left = want - done;
            std::size_t n = 0;
            if (m_at >= m_shown) {
                n = static_cast<std::size_t>(left);
                std::memcpy(out + done, m_tail.data() + (m_at - m_shown), n);
            } else if (m_at >= m_buffer_at && m_at - m_buffer_at < m_held) {
                n = static_cast<std::size_t>(
                    std::min<std::uint64_t>({left, m_held - (m_at - m_buffer_at), m_shown - m_at}));
                std::memcpy(out + done, m_buffer.data() + (m_at - m_buffer_at), n);
            } else {
                n = static_cast<std::size_t>(std::min<std::uint64_t>(VIEW_BUFFER, m_shown - m_at));
                bool const direct = left >= n;
                char* into = direct ? out + done : fill_buffer(n);
                errno = 0;
                if (!read_at(m_slices->fd.get(), into, n, m_at)) {
                    m_held = 0;
                    zip_error_set(&m_error, ZIP_ER_READ, errno != 0 ? errno : EIO);
                    return -1;
                }
                if (!direct)
                    continue;
            }
            done += n;
            m_at += n;
        }
        return static_cast<zip_int64_t>(done);
    }
    char* fill_buffer(std::size_t n) {
        m_buffer.resize(VIEW_BUFFER);
        m_buffer_at = m_at;
        m_held = n;
        return m_buffer.data();
    }

    std::shared_ptr<ArchiveSlices const> m_slices;
    std::uint64_t m_shown;
    std::string m_tail;
    std::uint64_t m_at = 0;
    std::vector<char> m_buffer;
    std::uint64_t m_buffer_at = 0;
    std::size_t m_held = 0;
    zip_error_t m_error;
};

// The reader's archive of the directory records [first, end), `count` of them, with its full check.
zip_t* open_view(std::shared_ptr<ArchiveSlices const> const& slices, std::uint64_t first, std::uint64_t end,
                 std::uint64_t count, bool& repeated_names, int& zip_error) {
    auto const open = [&](int flags, int* error) -> zip_t* {
        zip_error_t source_error;
        zip_error_init(&source_error);
        auto* state = new ViewSource(slices, first, end, count);
        zip_source_t* source = zip_source_function_create(&ViewSource::callback, state, &source_error);
        if (source == nullptr) {
            delete state;
            *error = zip_error_code_zip(&source_error);
            zip_error_fini(&source_error);
            return nullptr;
        }
        zip_t* archive = zip_open_from_source(source, flags, &source_error);
        *error = zip_error_code_zip(&source_error);
        zip_error_fini(&source_error);
        if (archive == nullptr)
            zip_source_free(source);
        return archive;
    };
    zip_t* archive = open_checked(open, repeated_names, zip_error);
    // A view the reader finds another directory in is no slice of this archive.
    if (archive != nullptr && zip_get_num_entries(archive, 0) != static_cast<zip_int64_t>(count)) {
        zip_discard(archive);
        zip_error = ZIP_ER_INCONS;
        return nullptr;
    }
    return archive;
}

ZipHandle open_slice(std::shared_ptr<ArchiveSlices const> const& slices, std::size_t slice, int& zip_error) {
    bool repeated_names = false;
    return ZipHandle(open_view(slices, slices->starts[slice], slices->end_of(slice),
                               slices->records_of(slice), repeated_names, zip_error));
}

// The archive's slices when it holds more entries than one: its directory walked and checked as the reader
// checks a whole archive, then every slice opened once with the reader's full check, so that a damaged entry
// anywhere is refused before anything is written. None when the archive is left to the reader whole; an
// error (without a text) when it is not one.
Result<std::shared_ptr<ArchiveSlices const>> slice_archive(UniqueFd& fd) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return std::shared_ptr<ArchiveSlices const>();
    auto const place = find_directory(fd.get(), static_cast<std::uint64_t>(info.st_size));
    std::size_t const per_slice = slice_entries();
    if (!place || place->count <= per_slice)
        return std::shared_ptr<ArchiveSlices const>();
    auto slices = std::make_shared<ArchiveSlices>();
    slices->directory = *place;
    slices->per_slice = per_slice;
    bool const walked =
        walk_directory(fd.get(), *place, [&](std::uint64_t index, std::uint64_t at, std::string_view record) {
            if (index % per_slice == 0)
                slices->starts.push_back(at);
            return entry_before_directory(record, place->offset);
        });
    if (!walked)
        return fail(std::string());
    slices->fd = std::move(fd);
    std::shared_ptr<ArchiveSlices const> shared = std::move(slices);
    for (std::size_t slice = 0; slice < shared->starts.size(); ++slice) {
        int zip_error = 0;
        if (!open_slice(shared, slice, zip_error))
            return fail(std::string());
    }
    return shared;
}

} // namespace

void set_archive_slice_entries_for_testing(std::size_t entries) {
    s_slice_entries_for_testing.store(entries);
}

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
    if (m_owner)
        zip_discard(m_owner);
}

ArchiveEntryStream::ArchiveEntryStream(ArchiveEntryStream&& other) noexcept
    : m_file(std::exchange(other.m_file, nullptr)), m_owner(std::exchange(other.m_owner, nullptr)) {}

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
    auto sliced = slice_archive(fd);
    if (!sliced)
        return fail(std::string(not_an_archive));
    if (*sliced)
        return Archive(std::move(*sliced));
    int zip_error = 0;
    bool repeated_names = false;
    zip_t* archive = open_checked([&fd](int flags, int* error) { return zip_fdopen(fd.get(), flags, error); },
                                  repeated_names, zip_error);
    if (!archive)
        return fail(std::string(not_an_archive));
    fd.release(); // the archive owns it now and closes it when it goes
    return Archive(archive, repeated_names);
}

Archive::Archive(std::shared_ptr<ArchiveSlices const> slices)
    : m_archive(nullptr), m_repeated_names(false), m_slices(std::move(slices)) {}

Archive::Archive(Archive&& other) noexcept
    : m_archive(std::exchange(other.m_archive, nullptr)), m_repeated_names(other.m_repeated_names),
      m_slices(std::move(other.m_slices)) {}

Archive& Archive::operator=(Archive&& other) noexcept {
    if (this != &other) {
        if (m_archive)
            zip_discard(m_archive);
        m_archive = std::exchange(other.m_archive, nullptr);
        m_repeated_names = other.m_repeated_names;
        m_slices = std::move(other.m_slices);
    }
    return *this;
}

Archive::~Archive() {
    if (m_archive)
        zip_discard(m_archive);
}

std::optional<ArchiveEntryStream> Archive::open_entry(std::string_view name) {
    std::string const exact(name);
    if (m_slices) {
        // The last record of the name, found by a walk of the directory, is opened as an archive of its own.
        std::optional<std::pair<std::uint64_t, std::uint64_t>> last;
        bool const walked = walk_directory(m_slices->fd.get(), m_slices->directory,
                                           [&](std::uint64_t, std::uint64_t at, std::string_view record) {
                                               if (record_names(record, name))
                                                   last.emplace(at, at + record.size());
                                               return true;
                                           });
        if (!walked || !last)
            return std::nullopt;
        bool repeated_names = false;
        int zip_error = 0;
        ZipHandle one(open_view(m_slices, last->first, last->second, 1, repeated_names, zip_error));
        char const* raw = one ? zip_get_name(one.get(), 0, ZIP_FL_ENC_RAW) : nullptr;
        if (raw == nullptr || exact != raw)
            return std::nullopt;
        zip_file_t* file = zip_fopen_index(one.get(), 0, 0);
        if (!file)
            return std::nullopt;
        return ArchiveEntryStream(file, one.release());
    }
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
    // Every pass goes over the archive's parts in order: the whole archive, or each of its slices, opened
    // for the pass and closed before the next one opens. Only the parts `wanted` are opened.
    auto const each_part = [this](auto const& wanted, auto const& body) -> Expected<void, UnpackFailure> {
        if (!m_slices)
            return body(m_archive, std::size_t(0));
        for (std::size_t slice = 0; slice < m_slices->starts.size(); ++slice) {
            if (!wanted(slice))
                continue;
            int zip_error = 0;
            ZipHandle part = open_slice(m_slices, slice, zip_error);
            if (!part)
                return failed(UnpackStep::OpenEntry, zip_error_strerror_code(zip_error));
            if (auto done = body(part.get(), slice); !done)
                return done;
        }
        return {};
    };
    auto const every = [](std::size_t) { return true; };

    // First the whole plan from the directory: folders, the files with their declared sizes, and no link, so
    // that a refusal or a disk too small writes nothing.
    auto const room = free_space(folder);
    RoomNeeded needed(room ? std::max<std::uint64_t>(room->block, 1) : 1);
    // The plan is the archive's own directory: an entry's name, kind and declared size are read from it again
    // when the entry is written, so that nothing per entry is held beside the reader's records, which are
    // already the bulk of the memory for an archive of many small entries.
    enum class Kind { skipped, directory, file };
    auto const kind_of = [](zip_t* archive, zip_uint64_t index, std::optional<fs::path>& enclosed) {
        char const* raw = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
        enclosed = raw == nullptr ? std::nullopt : enclosed_entry_path(raw);
        if (!enclosed)
            return Kind::skipped;
        return is_folder_name(raw) ? Kind::directory : Kind::file;
    };
    auto const declared_size = [](zip_t* archive, zip_uint64_t index) -> std::optional<std::uint64_t> {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive, index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0)
            return std::nullopt;
        return stat.size;
    };
    auto const count_of = [](zip_t* archive) {
        return static_cast<zip_uint64_t>(std::max<zip_int64_t>(zip_get_num_entries(archive, 0), 0));
    };
    std::optional<fs::path> enclosed;
    std::optional<std::string> first_file;
    std::vector<bool> holds_folders(m_slices ? m_slices->starts.size() : 1, false);
    auto planned = each_part(every, [&](zip_t* archive, std::size_t part) -> Expected<void, UnpackFailure> {
        for (zip_uint64_t index = 0, count = count_of(archive); index < count; ++index) {
            Kind const kind = kind_of(archive, index, enclosed);
            if (kind == Kind::skipped)
                continue;
            auto const mode = unix_mode(archive, index);
            if (mode && (*mode & S_IFMT) == S_IFLNK)
                return failed(UnpackStep::Link, rules.link_message(enclosed->generic_string()));
            if (kind == Kind::directory) {
                needed.add_folder(enclosed->generic_string());
                holds_folders[part] = true;
                continue;
            }
            auto const size = declared_size(archive, index);
            if (!size)
                return failed(UnpackStep::OpenEntry, zip_strerror(archive));
            needed.add_file(enclosed->generic_string(), *size);
            if (!first_file)
                first_file = enclosed->generic_string();
        }
        return {};
    });
    if (!planned)
        return planned;
    auto const no_room = [&](std::string const& path, int error) {
        return failed(UnpackStep::NoSpace, rules.copy_message(path, UnpackError{false, errno_text(error)}));
    };
    if (room && !needed.fits(*room))
        return no_room(first_file.value_or(std::string()), ENOSPC);

    // A folder or file that can't be made for lack of room ends like a disk found too small; any other cause
    // is the system's own text.
    std::error_code ec;
    // Only the slices that hold folder entries are opened for them.
    auto const with_folders = [&holds_folders](std::size_t part) { return bool(holds_folders[part]); };
    auto folders = each_part(with_folders, [&](zip_t* archive, std::size_t) -> Expected<void, UnpackFailure> {
        for (zip_uint64_t index = 0, count = count_of(archive); index < count; ++index) {
            if (kind_of(archive, index, enclosed) != Kind::directory)
                continue;
            fs::path const& relative = *enclosed;
            fs::create_directories(folder / relative, ec);
            if (ec && is_lack_of_room(ec.value()))
                return no_room(relative.generic_string(), ec.value());
            if (ec)
                return failed(UnpackStep::Create, ec.message());
        }
        return {};
    });
    if (!folders)
        return folders;
    std::vector<char> buffer(COPY_BUFFER);
    return each_part(every, [&](zip_t* archive, std::size_t) -> Expected<void, UnpackFailure> {
        for (zip_uint64_t index = 0, count = count_of(archive); index < count; ++index) {
            if (kind_of(archive, index, enclosed) != Kind::file)
                continue;
            // The directory was read once already; an entry whose size can't be read now is refused as then.
            auto const size = declared_size(archive, index);
            if (!size)
                return failed(UnpackStep::OpenEntry, zip_strerror(archive));
            std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> entry(zip_fopen_index(archive, index, 0),
                                                                    &zip_fclose);
            if (!entry)
                return failed(UnpackStep::OpenEntry, zip_strerror(archive));
            fs::path const& relative = *enclosed;
            fs::path const target = folder / relative;
            fs::create_directories(target.parent_path(), ec);
            if (ec && is_lack_of_room(ec.value()))
                return no_room(relative.generic_string(), ec.value());
            if (ec)
                return failed(UnpackStep::Create, ec.message());
            auto const mode = rules.file_mode(unix_mode(archive, index));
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
                return failed(UnpackStep::Copy,
                              rules.copy_message(relative.generic_string(), copied.error()));
        }
        return {};
    });
}

} // namespace quorvel::games
