#include "apps/desktop/archives/safe_unpack.hpp"

#include "apps/desktop/archives/zip_records.hpp"
#include "base/crc32.hpp"
#include "base/files.hpp"
#include "base/saturating.hpp"
#include "base/unique_fd.hpp"

#include <unordered_set>

#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace quorvel::archives {

namespace {

// What the copy of an entry moves at a time: for large files, far fewer system calls than 64 KiB.
constexpr std::size_t COPY_BUFFER = 256 * 1024;
// A stored entry of this size or more is copied on a thread of its own.
constexpr std::uint64_t COPIED_APART = 1u << 20;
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

std::string zip_error_strerror_code(int code, int system_error = 0) {
    zip_error_t error;
    zip_error_init(&error);
    zip_error_set(&error, code, system_error);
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
                                       std::vector<char>& buffer, std::function<bool()> const& stop) {
    std::uint64_t written = 0;
    for (;;) {
        if (stop && stop())
            return unexpected(UnpackError{false, UNPACK_STOPPED});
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

// A stored entry's bytes in the archive's file: [at, at + size), whose CRC-32 must be `crc`.
struct StoredBytes {
    std::uint64_t at = 0;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
};

// Where the bytes of an entry the reader would give as they are stored lie, after its local header at
// `local_header`, as the reader finds them; none for any other entry, which the reader reads.
std::optional<StoredBytes> stored_bytes(int fd, zip_stat_t const& stat, std::uint64_t local_header) {
    using namespace zip_records;
    zip_uint64_t const needed =
        ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC | ZIP_STAT_ENCRYPTION_METHOD;
    if ((stat.valid & needed) != needed || stat.comp_method != ZIP_CM_STORE ||
        stat.encryption_method != ZIP_EM_NONE || stat.comp_size != stat.size)
        return std::nullopt;
    char header[LOCAL_HEADER_LENGTH];
    if (!read_at(fd, header, sizeof header, local_header))
        return std::nullopt;
    std::string_view const view(header, sizeof header);
    if (u32(view, 0) != LOCAL_HEADER_SIGNATURE)
        return std::nullopt;
    std::uint64_t const at = local_header + LOCAL_HEADER_LENGTH + u16(view, 26) + u16(view, 28);
    return StoredBytes{at, stat.size, stat.crc};
}

// Copies a stored entry's bytes straight from the archive's file into an open file through `buffer` and
// checks their CRC-32 at the end, with the reader's errors for a file that ends early or can't be read.
Expected<void, UnpackError> copy_stored(int in, StoredBytes const& bytes, UniqueFd out,
                                        std::vector<char>& buffer, std::function<bool()> const& stop) {
    std::uint32_t crc = 0;
    for (std::uint64_t done = 0; done < bytes.size;) {
        if (stop && stop())
            return unexpected(UnpackError{false, UNPACK_STOPPED});
        std::size_t const n =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), bytes.size - done));
        errno = 0;
        if (!read_at(in, buffer.data(), n, bytes.at + done))
            return unexpected(errno != 0 ? UnpackError{false, zip_error_strerror_code(ZIP_ER_READ, errno)}
                                         : UnpackError{false, zip_error_strerror_code(ZIP_ER_EOF)});
        std::string_view const piece(buffer.data(), n);
        crc = crc32_update(crc, piece);
        if (!write_all(out.get(), piece))
            return unexpected(UnpackError{false, errno_text(errno)});
        done += n;
    }
    if (crc != bytes.crc)
        return unexpected(UnpackError{true, zip_error_strerror_code(ZIP_ER_CRC)});
    if (!out.close())
        return unexpected(UnpackError{false, errno_text(errno)});
    return {};
}

// Large stored entries copied on threads of their own, a few at once, while the unpack goes on with the
// entries after them: the copy of a large file is bound by the kernel's work on its pages, which runs side by
// side for different files (a file's writes take its lock). A file is never written by two copies: before a
// file is opened again (a later entry of the same name, or of a name the file system takes for the same), the
// copy into it is waited for. Of the copies that failed, the one of the earliest entry is the verdict, as if
// the entries had been copied one after the other.
class StoredCopies {
  public:
    struct Failure {
        std::uint64_t order; // the entry's place among those unpacked
        std::string path;
        UnpackError error;
    };

    StoredCopies(int in, std::function<bool()> stop)
        : m_in(in), m_most(std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, MOST_COPIES)),
          m_stop(std::move(stop)) {}
    StoredCopies(StoredCopies const&) = delete;
    StoredCopies& operator=(StoredCopies const&) = delete;

    // Copies on this thread when no thread can be had.
    void start(std::uint64_t order, std::string path, StoredBytes const& bytes, UniqueFd out,
               std::vector<char>& buffer) {
        while (m_running.size() >= m_most)
            end_oldest();
        struct stat info {};
        if (::fstat(out.get(), &info) != 0)
            info = {};
        auto copy = std::make_unique<Running>(order, std::move(path), info.st_dev, info.st_ino);
        auto const work = [in = m_in, bytes, slot = copy.get(), stop = &m_stop](UniqueFd file,
                                                                                std::vector<char>& through) {
            auto copied = copy_stored(in, bytes, std::move(file), through, *stop);
            if (!copied)
                slot->failure = std::move(copied.error());
        };
        auto file = std::make_shared<UniqueFd>(std::move(out));
        try {
            copy->thread = std::jthread([work, file] {
                std::vector<char> own(COPY_BUFFER);
                work(std::move(*file), own);
            });
        } catch (std::system_error const&) {
            work(std::move(*file), buffer);
        }
        m_running.push_back(std::move(copy));
    }

    // Waits for the copy into the file that `fd` is open on, when one runs.
    void wait_for_file(int fd) {
        struct stat info {};
        if (::fstat(fd, &info) != 0)
            return finish_all();
        for (auto const& copy : m_running) {
            if (copy->device == info.st_dev && copy->inode == info.st_ino)
                return finish_all();
        }
    }

    // Whether some copy may still run.
    bool busy() const { return !m_running.empty(); }

    // Whether a copy that ended failed, so that no more entries need be copied.
    bool failed() const { return m_failure.has_value(); }

    // Waits for every copy; the failure of the earliest entry among them, if any failed.
    std::optional<Failure> finish() {
        finish_all();
        return std::exchange(m_failure, std::nullopt);
    }

  private:
    static constexpr unsigned MOST_COPIES = 4;

    struct Running {
        Running(std::uint64_t o, std::string p, dev_t d, ino_t i)
            : order(o), path(std::move(p)), device(d), inode(i) {}
        std::uint64_t order;
        std::string path;
        dev_t device;
        ino_t inode;
        std::optional<UnpackError> failure;
        std::jthread thread;
    };

    void end_oldest() {
        auto& copy = *m_running.front();
        if (copy.thread.joinable())
            copy.thread.join();
        if (copy.failure && (!m_failure || copy.order < m_failure->order))
            m_failure = Failure{copy.order, std::move(copy.path), std::move(*copy.failure)};
        m_running.pop_front();
    }
    void finish_all() {
        while (!m_running.empty())
            end_oldest();
    }

    int m_in;
    unsigned m_most;
    std::function<bool()> const m_stop;
    std::deque<std::unique_ptr<Running>> m_running;
    std::optional<Failure> m_failure;
};

struct DirectoryPlace {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t count = 0;
};

// What the archive's end records say of its directory.
struct EndRecords {
    // The one directory they describe, placed as the reader places it.
    std::optional<DirectoryPlace> place;
    // None placed, and some end record claims more entries than a slice, or a directory that can hold more.
    bool too_many = false;
};

// What the reader searches for the end record: the file's last bytes, as long as the longest comment and the
// end record, and the ZIP64 locator before it.
constexpr std::size_t END_SEARCH_LENGTH =
    zip_records::END_RECORD_LENGTH + zip_records::MAX_COMMENT_LENGTH + zip_records::ZIP64_LOCATOR_LENGTH;

// Where the archive's directory lies by its end records. The reader may take any end record in the part of
// the file it searches whose comment fits the file and whose directory ends before it. The directory is
// placed only when there is one such, its comment ends the file, it says one disk, and the directory ends
// where the end records begin (at the ZIP64 end record when a locator stands right before it). Anything else
// (two of them, or a gap) is not placed; the entries each of them claims, as far as its directory's size can
// hold them, are then weighed against a slice.
EndRecords find_directory(int fd, std::uint64_t file_size) {
    using namespace zip_records;
    std::uint64_t const tail_length = std::min<std::uint64_t>(file_size, END_SEARCH_LENGTH);
    std::uint64_t const tail_at = file_size - tail_length;
    std::string tail(static_cast<std::size_t>(tail_length), '\0');
    if (!read_at(fd, tail.data(), tail.size(), tail_at))
        return {};
    std::string_view const view(tail);
    // The ZIP64 end record a locator at `locator` points to, when there is one whole in the file.
    auto const zip64_record = [&](std::size_t locator) -> std::optional<std::string> {
        std::uint64_t const record_at = u64(view, locator + 8);
        std::string record(ZIP64_END_RECORD_LENGTH, '\0');
        if (record_at > file_size || file_size - record_at < record.size() ||
            !read_at(fd, record.data(), record.size(), record_at) ||
            u32(record, 0) != ZIP64_END_RECORD_SIGNATURE)
            return std::nullopt;
        return record;
    };
    std::uint64_t const most = ARCHIVE_SLICE_ENTRIES;
    EndRecords out;
    std::vector<std::size_t> found;
    // With the whole search length at hand, the reader starts after the locator's room.
    std::size_t const first = tail_length == END_SEARCH_LENGTH ? ZIP64_LOCATOR_LENGTH : 0;
    for (std::size_t at = first; at + END_RECORD_LENGTH <= view.size(); ++at) {
        if (u32(view, at) != END_RECORD_SIGNATURE ||
            at + END_RECORD_LENGTH + u16(view, at + 20) > view.size())
            continue;
        std::uint64_t count = std::max(u16(view, at + 8), u16(view, at + 10));
        std::uint64_t size = u32(view, at + 12), offset = u32(view, at + 16);
        if (at >= ZIP64_LOCATOR_LENGTH && u32(view, at - ZIP64_LOCATOR_LENGTH) == ZIP64_LOCATOR_SIGNATURE) {
            auto const record = zip64_record(at - ZIP64_LOCATOR_LENGTH);
            if (!record)
                continue; // the reader can't take this one
            count = std::max(u64(*record, 24), u64(*record, 32));
            size = u64(*record, 40);
            offset = u64(*record, 48);
        }
        // Nor one whose directory doesn't end before it.
        if (offset > tail_at + at || size > tail_at + at - offset)
            continue;
        found.push_back(at);
        if (std::min(count, size / DIRECTORY_HEADER_LENGTH) > most)
            out.too_many = true;
    }
    if (found.size() != 1 || found.front() + END_RECORD_LENGTH + u16(view, found.front() + 20) != view.size())
        return out;
    std::size_t const e = found.front();
    if (u16(view, e + 4) != 0 || u16(view, e + 6) != 0 || u16(view, e + 8) != u16(view, e + 10))
        return out;
    DirectoryPlace place{u32(view, e + 16), u32(view, e + 12), u16(view, e + 10)};
    std::uint64_t directory_end = tail_at + e;
    if (e >= ZIP64_LOCATOR_LENGTH && u32(view, e - ZIP64_LOCATOR_LENGTH) == ZIP64_LOCATOR_SIGNATURE) {
        std::size_t const locator = e - ZIP64_LOCATOR_LENGTH;
        std::uint64_t const locator_at = tail_at + locator;
        std::uint64_t const record_at = u64(view, locator + 8);
        auto const record = zip64_record(locator);
        if (u32(view, locator + 4) != 0 || record_at > locator_at ||
            locator_at - record_at < ZIP64_END_RECORD_LENGTH || !record)
            return out;
        if (u64(*record, 4) != locator_at - record_at - 12 || u32(*record, 16) != 0 ||
            u32(*record, 20) != 0 || u64(*record, 24) != u64(*record, 32))
            return out;
        place = DirectoryPlace{u64(*record, 48), u64(*record, 40), u64(*record, 32)};
        directory_end = record_at;
    }
    if (place.offset > directory_end || place.size != directory_end - place.offset)
        return out;
    return EndRecords{place, false};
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
// name (the longer of the stored one and the one reported) and its data end before the directory starts.
bool entry_before_directory(zip_records::RecordFacts const& facts, std::uint64_t directory_offset) {
    std::uint64_t const header = zip_records::LOCAL_HEADER_LENGTH +
                                 std::max<std::uint64_t>(facts.stored_name_length, facts.name.size());
    return saturating_add(saturating_add(facts.offset, facts.compressed), header) <= directory_offset;
}

// Whether the reader's archive holds exactly the records of `range` of the directory, in their order, as
// the reader takes each of them: its name, the local header's place (`local_header_at(index)`), the sizes,
// the method and the checksum.
template <class LocalHeaderAt>
bool holds_records(zip_t* archive, int fd, DirectoryPlace const& range, LocalHeaderAt&& local_header_at) {
    if (zip_get_num_entries(archive, 0) != static_cast<zip_int64_t>(range.count))
        return false;
    return walk_directory(fd, range, [&](std::uint64_t index, std::uint64_t, std::string_view record) {
        auto const facts = zip_records::record_facts(record);
        char const* name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (name == nullptr || facts.name != name || zip_stat_index(archive, index, 0, &stat) != 0)
            return false;
        zip_uint64_t const needed = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
        return (stat.valid & needed) == needed && stat.size == facts.size &&
               stat.comp_size == facts.compressed && stat.comp_method == facts.method &&
               stat.crc == facts.crc && local_header_at(index) == facts.offset;
    });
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

// The archive as the reader sees it: the file's bytes [0, shown), then `tail`. For a slice, `shown` ends with
// the slice's directory records and the tail is end records that say the directory is those records alone;
// the entries' offsets in the records stay those of the file. For the whole archive, it is the file as it
// stands. While `seeks` is set, it collects where the reader moves to, which is how the places it takes the
// local headers at are learnt: the reader has no call that gives them.
class ViewSource {
  public:
    ViewSource(std::shared_ptr<ArchiveSlices const> slices, std::uint64_t shown, std::string tail,
               std::vector<std::uint64_t>* seeks)
        : m_slices(std::move(slices)), m_shown(shown), m_tail(std::move(tail)), m_seeks(seeks) {
        zip_error_init(&m_error);
    }
    ~ViewSource() { zip_error_fini(&m_error); }
    ViewSource(ViewSource const&) = delete;
    ViewSource& operator=(ViewSource const&) = delete;

    void stop_collecting() { m_seeks = nullptr; }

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
            if (self->m_seeks != nullptr && length >= sizeof(zip_source_args_seek_t) &&
                static_cast<zip_source_args_seek_t const*>(data)->whence == SEEK_SET)
                self->m_seeks->push_back(static_cast<std::uint64_t>(to));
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
    std::vector<std::uint64_t>* m_seeks;
    std::uint64_t m_at = 0;
    std::vector<char> m_buffer;
    std::uint64_t m_buffer_at = 0;
    std::size_t m_held = 0;
    zip_error_t m_error;
};

// The reader's archive of the file's bytes [0, shown) and `tail`, opened with its full check, and checked
// record by record against `records` of the directory: none when it is not exactly those records.
zip_t* open_view(std::shared_ptr<ArchiveSlices const> const& slices, std::uint64_t shown,
                 std::string const& tail, DirectoryPlace const& records, bool& repeated_names,
                 int& zip_error) {
    std::vector<std::uint64_t> seeks;
    bool collect = true;
    auto const open = [&](int flags, int* error) -> zip_t* {
        zip_error_t source_error;
        zip_error_init(&source_error);
        auto* state = new ViewSource(slices, shown, tail, collect ? &seeks : nullptr);
        collect = false; // the reader moves to the local headers only in its full check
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
        else
            state->stop_collecting();
        return archive;
    };
    zip_t* archive = open_checked(open, repeated_names, zip_error);
    if (archive == nullptr)
        return nullptr;
    // The full check reads every entry's local header, in the directory's order, after all else it reads.
    bool const placed = seeks.size() >= records.count;
    std::size_t next = placed ? seeks.size() - static_cast<std::size_t>(records.count) : 0;
    auto const local_header_at = [&](zip_uint64_t) { return placed ? seeks[next++] : ~std::uint64_t(0); };
    if (!holds_records(archive, slices->fd.get(), records, local_header_at)) {
        zip_discard(archive);
        zip_error = ZIP_ER_INCONS;
        return nullptr;
    }
    return archive;
}

// The reader's archive of the directory records [first, end), `count` of them, shown as a directory of its
// own behind end records that no record's bytes can stand in for. They are always ZIP64 ones: the reader
// takes the 20 bytes before a classic end record for a ZIP64 locator when they start with its signature, and
// a record's name may end with those bytes; before a ZIP64 locator it reads nothing.
zip_t* open_records(std::shared_ptr<ArchiveSlices const> const& slices, std::uint64_t first,
                    std::uint64_t end, std::uint64_t count, bool& repeated_names, int& zip_error) {
    using namespace zip_records;
    std::string tail = directory_end_records(first, end - first, count, true, MAX_COMMENT_LENGTH);
    return open_view(slices, end, std::move(tail), DirectoryPlace{first, end - first, count}, repeated_names,
                     zip_error);
}

ZipHandle open_slice(std::shared_ptr<ArchiveSlices const> const& slices, std::size_t slice, int& zip_error) {
    bool repeated_names = false;
    return ZipHandle(open_records(slices, slices->starts[slice], slices->end_of(slice),
                                  slices->records_of(slice), repeated_names, zip_error));
}

// How an archive is read: whole by the reader, or one slice of its directory at a time. `slices` is the
// file and its directory whenever the end records place it; `whole` is none when it is read by slices.
struct Opened {
    zip_t* whole = nullptr;
    bool repeated_names = false;
    std::shared_ptr<ArchiveSlices const> slices;
};

// Opens the archive in `fd`, none when it is refused. Its directory, when the end records place it, is walked
// and checked as the reader checks a whole archive, and the reader's archive (the whole one, or every slice
// once) is opened with the reader's full check and compared with the walk record by record, so that a
// damaged entry anywhere is refused before anything is written and both ways of reading see the same
// entries. A directory the end records don't place is left to the reader whole, unless some end record
// claims more entries than a slice: it is then refused, since the reader would hold them all.
std::optional<Opened> open_archive(UniqueFd fd) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return std::nullopt;
    auto const ends = find_directory(fd.get(), static_cast<std::uint64_t>(info.st_size));
    if (!ends.place) {
        if (ends.too_many)
            return std::nullopt;
        Opened out;
        int zip_error = 0;
        out.whole = open_checked([&fd](int flags, int* error) { return zip_fdopen(fd.get(), flags, error); },
                                 out.repeated_names, zip_error);
        if (out.whole == nullptr)
            return std::nullopt;
        fd.release(); // the archive owns it now and closes it when it goes
        return out;
    }
    DirectoryPlace const place = *ends.place;
    std::size_t const per_slice = slice_entries();
    auto slices = std::make_shared<ArchiveSlices>();
    slices->directory = place;
    slices->per_slice = per_slice;
    bool const walked =
        walk_directory(fd.get(), place, [&](std::uint64_t index, std::uint64_t at, std::string_view record) {
            if (index % per_slice == 0)
                slices->starts.push_back(at);
            return entry_before_directory(zip_records::record_facts(record), place.offset);
        });
    if (!walked)
        return std::nullopt;
    slices->fd = std::move(fd);
    std::shared_ptr<ArchiveSlices const> shared = std::move(slices);
    Opened out;
    int zip_error = 0;
    if (place.count <= per_slice) {
        out.whole = open_view(shared, static_cast<std::uint64_t>(info.st_size), std::string(), place,
                              out.repeated_names, zip_error);
        if (out.whole == nullptr)
            return std::nullopt;
        out.slices = std::move(shared);
        return out;
    }
    for (std::size_t slice = 0; slice < shared->starts.size(); ++slice) {
        if (!open_slice(shared, slice, zip_error))
            return std::nullopt;
    }
    out.slices = std::move(shared);
    return out;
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
    auto opened = open_archive(std::move(fd));
    if (!opened)
        return fail(std::string(not_an_archive));
    return Archive(opened->whole, opened->repeated_names, std::move(opened->slices));
}

Archive::Archive(zip* archive, bool repeated_names, std::shared_ptr<ArchiveSlices const> slices)
    : m_archive(archive), m_repeated_names(repeated_names), m_slices(std::move(slices)) {}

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
    if (!m_archive) {
        // The last record of the name, found by a walk of the directory, is opened as an archive of its own.
        std::optional<std::pair<std::uint64_t, std::uint64_t>> last;
        bool const walked = walk_directory(m_slices->fd.get(), m_slices->directory,
                                           [&](std::uint64_t, std::uint64_t at, std::string_view record) {
                                               if (zip_records::record_facts(record).name == name)
                                                   last.emplace(at, at + record.size());
                                               return true;
                                           });
        if (!walked || !last)
            return std::nullopt;
        bool repeated_names = false;
        int zip_error = 0;
        ZipHandle one(open_records(m_slices, last->first, last->second, 1, repeated_names, zip_error));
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
        if (m_archive)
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
    std::vector<bool> holds_folders(m_archive ? 1 : m_slices->starts.size(), false);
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
    std::vector<std::uint64_t> local_headers;
    std::optional<StoredCopies> copies;
    if (m_slices)
        copies.emplace(m_slices->fd.get(), rules.stop);
    auto const stopping = [&rules] { return rules.stop && rules.stop(); };
    std::uint64_t order = 0;
    auto copied_all =
        each_part(every, [&](zip_t* archive, std::size_t part) -> Expected<void, UnpackFailure> {
            // Where each entry of the part starts in the file, from its directory records, which the reader's
            // records were found to match when the archive was opened.
            local_headers.clear();
            if (m_slices) {
                DirectoryPlace const range =
                    m_archive ? m_slices->directory
                              : DirectoryPlace{m_slices->starts[part],
                                               m_slices->end_of(part) - m_slices->starts[part],
                                               m_slices->records_of(part)};
                if (!walk_directory(m_slices->fd.get(), range,
                                    [&](std::uint64_t, std::uint64_t, std::string_view record) {
                                        local_headers.push_back(zip_records::record_facts(record).offset);
                                        return true;
                                    }))
                    local_headers.clear();
            }
            for (zip_uint64_t index = 0, count = count_of(archive); index < count; ++index) {
                if (kind_of(archive, index, enclosed) != Kind::file)
                    continue;
                if (stopping())
                    return failed(UnpackStep::Stopped, UNPACK_STOPPED);
                ++order;
                if (copies && copies->failed())
                    return {}; // the earliest failure is taken when the copies are finished
                // The directory was read once already; an entry whose size can't be read now is refused as
                // then.
                zip_stat_t stat;
                zip_stat_init(&stat);
                if (zip_stat_index(archive, index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0)
                    return failed(UnpackStep::OpenEntry, zip_strerror(archive));
                std::optional<StoredBytes> stored;
                if (index < local_headers.size())
                    stored = stored_bytes(m_slices->fd.get(), stat, local_headers[index]);
                std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> entry(
                    stored ? nullptr : zip_fopen_index(archive, index, 0), &zip_fclose);
                if (!stored && !entry)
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
                // followed. A later entry of the same name replaces the file, once a copy into it has ended.
                bool const busy = copies && copies->busy();
                UniqueFd out(::open(target.c_str(),
                                    O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (busy ? 0 : O_TRUNC),
                                    mode));
                if (out.get() >= 0 && busy)
                    copies->wait_for_file(out.get());
                if (out.get() < 0 || (busy && ::ftruncate(out.get(), 0) != 0)) {
                    int const error = errno;
                    if (is_lack_of_room(error))
                        return no_room(relative.generic_string(), error);
                    return failed(UnpackStep::Create, errno_text(error));
                }
                if (stored && stored->size >= COPIED_APART) {
                    copies->start(order, relative.generic_string(), *stored, std::move(out), buffer);
                    continue;
                }
                auto copied =
                    stored ? copy_stored(m_slices->fd.get(), *stored, std::move(out), buffer, rules.stop)
                           : copy_entry(entry.get(), std::move(out), stat.size, buffer, rules.stop);
                if (!copied && copied.error().text == UNPACK_STOPPED)
                    return failed(UnpackStep::Stopped, UNPACK_STOPPED);
                if (!copied)
                    return failed(UnpackStep::Copy,
                                  rules.copy_message(relative.generic_string(), copied.error()));
            }
            return {};
        });
    if (auto const earliest = copies ? copies->finish() : std::nullopt) {
        if (earliest->error.text == UNPACK_STOPPED)
            return failed(UnpackStep::Stopped, UNPACK_STOPPED);
        return failed(UnpackStep::Copy, rules.copy_message(earliest->path, earliest->error));
    }
    return copied_all;
}

} // namespace quorvel::archives
