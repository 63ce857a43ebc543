#include "apps/desktop/archives/safe_unpack.hpp"

#include "apps/desktop/archives/zip_records.hpp"
#include "base/crc32.hpp"
#include "base/files.hpp"
#include "base/saturating.hpp"
#include "base/unique_fd.hpp"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace quorvel::archives {

namespace {

// What the copy of an entry moves at a time: for large files, far fewer system calls than 64 KiB.
constexpr std::size_t COPY_BUFFER = 256 * 1024;
// What a compressed entry's bytes are read in.
constexpr std::size_t INPUT_BUFFER = 64 * 1024;
// What the reading of local headers, which follow each other through the file, holds at a time.
constexpr std::size_t HEADER_BUFFER = 64 * 1024;
// A stored entry of this size or more is copied on a thread of its own.
constexpr std::uint64_t COPIED_APART = 1u << 20;
// The most folders the free-room count tells apart (some 40 bytes each).
constexpr std::size_t MOST_KEPT_FOLDERS = 256 * 1024;

// The reader's texts for an entry's data, as the system's and the standard library's readers word them.
constexpr std::string_view CRC_ERROR = "CRC error";
constexpr std::string_view INCONSISTENT = "Zip archive inconsistent";
constexpr std::string_view COMPRESSED_DATA_INVALID = "Compressed data invalid";
constexpr std::string_view PREMATURE_END = "Premature end of file";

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

bool is_folder_name(std::string_view name) {
    return name.ends_with('/') || name.ends_with('\\');
}

bool stop_asked(UnpackRules const& rules) {
    return rules.stop && rules.stop();
}

UnpackError damaged(std::string_view text) {
    return UnpackError{true, std::string(text)};
}

UnpackError read_failure(int error) {
    return error != 0 ? UnpackError{false, "Read error: " + errno_text(error)}
                      : UnpackError{false, std::string(PREMATURE_END)};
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

// What the entries take of a disk: whole blocks (at least one per file and folder) and one inode each, the
// folders that only appear in paths counted once. Folders are told apart by a 64-bit hash of their path, each
// path's folders hashed in one pass along it, so the count costs what the names are long; past
// `MOST_KEPT_FOLDERS` a folder not yet kept is counted each time it is met, which can only count more room.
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
    void add_folder(std::string_view path) { add_one_folder(add_parents(path)); }
    bool fits(DiskRoom const& room) const {
        return m_bytes <= room.bytes && (!room.inodes || m_inodes <= *room.inodes);
    }

  private:
    static constexpr std::uint64_t FNV_OFFSET = 0xcbf29ce484222325ull;
    static constexpr std::uint64_t FNV_PRIME = 0x100000001b3ull;

    // Counts every folder above `path`; gives the hash of the whole path.
    std::uint64_t add_parents(std::string_view path) {
        std::uint64_t hash = FNV_OFFSET;
        for (std::size_t i = 0; i < path.size(); ++i) {
            if (path[i] == '/' && i != 0)
                add_one_folder(hash);
            hash = (hash ^ static_cast<unsigned char>(path[i])) * FNV_PRIME;
        }
        return hash;
    }
    void add_one_folder(std::uint64_t hash) {
        if (m_folders.contains(hash))
            return;
        if (m_folders.size() < MOST_KEPT_FOLDERS)
            m_folders.insert(hash);
        m_bytes = saturating_add(m_bytes, m_block);
        ++m_inodes;
    }

    std::uint64_t m_block;
    std::uint64_t m_bytes = 0;
    std::uint64_t m_inodes = 0;
    std::unordered_set<std::uint64_t> m_folders;
};

Unexpected<UnpackFailure> failed(UnpackStep step, std::string message) {
    return unexpected(UnpackFailure{step, UserError(std::move(message))});
}

} // namespace

// The archive's open file and its directory's place, as the walk at opening found them whole.
struct ArchiveFile {
    UniqueFd fd;
    zip_records::DirectoryPlace place;

    zip_records::ReadAt reader() const {
        return [fd = fd.get()](std::uint64_t at, std::span<char> out) {
            return read_at(fd, out.data(), out.size(), at);
        };
    }
};

namespace {

// Where an entry's data lies in the file, from its record and its local header.
struct EntryPlace {
    std::uint64_t header = 0; // the local header's place in the file
    std::uint64_t data = 0;
    std::uint64_t end = 0; // of the compressed data
};

// Reads the local headers that follow each other through the file through one buffer, and checks each with
// its directory record.
class LocalHeaders {
  public:
    explicit LocalHeaders(ArchiveFile const& file) : m_file(file), m_buffer(HEADER_BUFFER) {}

    // Where the entry of `facts` lies; none when its local header is not where its record says, doesn't carry
    // the record's name, encryption, method and (when the header holds them) checksum and sizes, or its data
    // doesn't end before the directory.
    std::optional<EntryPlace> place_of(zip_records::RecordFacts const& facts) {
        using namespace zip_records;
        auto const& place = m_file.place;
        EntryPlace entry;
        entry.header = facts.offset;
        std::size_t const name_length = facts.stored_name.size();
        if (place.start - entry.header < LOCAL_HEADER_LENGTH + name_length)
            return std::nullopt;
        auto const header = hold(entry.header, LOCAL_HEADER_LENGTH + name_length);
        if (!header || u32(*header, 0) != LOCAL_HEADER_SIGNATURE || u16(*header, 26) != name_length ||
            header->substr(LOCAL_HEADER_LENGTH) != facts.stored_name)
            return std::nullopt;
        std::uint16_t const flags = u16(*header, 6);
        if ((flags & 0x0041) != (facts.flags & 0x0041) || u16(*header, 8) != facts.method)
            return std::nullopt;
        // Without a data descriptor, the header holds the checksum and the sizes (or sends to its ZIP64 block
        // for them); streamed entries (bit 3) may leave them empty and give them after the data.
        if ((flags & 0x0008) == 0) {
            std::uint32_t const compressed = u32(*header, 18), size = u32(*header, 22);
            if (u32(*header, 14) != facts.crc ||
                (compressed != 0xFFFFFFFF && compressed != facts.compressed) ||
                (size != 0xFFFFFFFF && size != facts.size))
                return std::nullopt;
        }
        entry.data = entry.header + LOCAL_HEADER_LENGTH + name_length + u16(*header, 28);
        entry.end = saturating_add(entry.data, facts.compressed);
        if (entry.end > place.start)
            return std::nullopt;
        return entry;
    }

  private:
    std::optional<std::string_view> hold(std::uint64_t at, std::size_t length) {
        if (at < m_at || at - m_at + length > m_held) {
            std::size_t const want = std::max(length, m_buffer.size());
            m_buffer.resize(want);
            std::uint64_t const left = m_file.place.start - at;
            m_held = static_cast<std::size_t>(std::min<std::uint64_t>(want, left));
            m_at = at;
            if (m_held < length || !read_at(m_file.fd.get(), m_buffer.data(), m_held, at)) {
                m_held = 0;
                return std::nullopt;
            }
        }
        return std::string_view(m_buffer.data() + (at - m_at), length);
    }

    ArchiveFile const& m_file;
    std::vector<char> m_buffer;
    std::uint64_t m_at = 0;
    std::size_t m_held = 0;
};

// Walks the archive's directory, each record with its facts and its entry's place; false when a record or its
// local header is not as the walk at opening found it, or `each` says so.
template <class Each> bool walk_entries(ArchiveFile const& file, Each&& each) {
    LocalHeaders headers(file);
    return zip_records::walk_directory(file.place, file.reader(),
                                       [&](std::string_view, zip_records::RecordFacts const& facts) {
                                           auto const place = headers.place_of(facts);
                                           return place && each(facts, *place);
                                       });
}

// Opens the archive in `fd` and checks it whole; none when it is refused.
std::shared_ptr<ArchiveFile const> open_archive(UniqueFd fd) {
    using namespace zip_records;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return nullptr;
    auto const file_size = static_cast<std::uint64_t>(info.st_size);
    std::uint64_t const tail_length = std::min<std::uint64_t>(file_size, END_SEARCH_LENGTH);
    std::string tail(static_cast<std::size_t>(tail_length), '\0');
    if (!read_at(fd.get(), tail.data(), tail.size(), file_size - tail_length))
        return nullptr;
    auto const end = find_end_record(tail, file_size - tail_length);
    if (!end)
        return nullptr;
    std::string zip64(ZIP64_END_RECORD_LENGTH, '\0');
    std::uint64_t zip64_at = 0;
    bool zip64_found = false;
    for (int which = 0; which < 2 && !zip64_found; ++which) {
        auto const at = zip64_record_candidate(*end, which);
        if (!at || *at > file_size || file_size - *at < zip64.size())
            continue;
        zip64_found =
            read_at(fd.get(), zip64.data(), zip64.size(), *at) && u32(zip64, 0) == ZIP64_END_RECORD_SIGNATURE;
        zip64_at = *at;
    }
    auto const place = place_directory(*end, zip64_at, zip64_found ? std::string_view(zip64) : "");
    if (!place)
        return nullptr;
    auto file = std::make_shared<ArchiveFile>(ArchiveFile{std::move(fd), *place});
    // The directory's walk saw each entry start after the one before it as far as the record tells; with the
    // local header's own extra fields, the whole entry must.
    std::uint64_t previous_end = 0;
    bool const whole = walk_entries(*file, [&](RecordFacts const&, EntryPlace const& entry) {
        if (entry.header < previous_end)
            return false;
        previous_end = entry.end;
        return true;
    });
    if (!whole)
        return nullptr;
    return file;
}

} // namespace

// One entry's data as it is read: straight when stored, else through its decompressor, never past its
// declared size, its checksum compared at its end.
struct ArchiveEntryStream::State {
    State(std::shared_ptr<ArchiveFile const> file, zip_records::RecordFacts const& facts,
          EntryPlace const& place)
        : m_file(std::move(file)), m_method(facts.method), m_crc(facts.crc), m_size(facts.size),
          m_at(place.data), m_left_in(place.end - place.data) {}
    ~State() {
        if (m_inflating)
            inflateEnd(&m_zlib);
        if (m_bunzipping)
            BZ2_bzDecompressEnd(&m_bzip2);
    }
    State(State const&) = delete;
    State& operator=(State const&) = delete;

    // Fills the front of `out` and gives how much it put there; 0 once the entry ended whole.
    Expected<std::size_t, UnpackError> read(char* out, std::size_t length) {
        if (m_failed)
            return unexpected(*m_failed);
        auto got =
            m_method == zip_records::METHOD_STORED ? read_stored(out, length) : read_compressed(out, length);
        if (!got) {
            m_failed = got.error();
            return got;
        }
        m_crc_so_far = crc32_update(m_crc_so_far, std::string_view(out, *got));
        m_given += *got;
        if (*got == 0 || m_given == m_size) {
            if (auto ended = check_end(); !ended) {
                m_failed = ended.error();
                if (*got == 0)
                    return unexpected(ended.error());
            }
        }
        return got;
    }

  private:
    Expected<void, UnpackError> check_end() {
        if (m_given != m_size)
            return unexpected(damaged(INCONSISTENT));
        if (m_crc_so_far != m_crc)
            return unexpected(damaged(CRC_ERROR));
        return {};
    }

    Expected<std::size_t, UnpackError> read_stored(char* out, std::size_t length) {
        std::size_t const n = static_cast<std::size_t>(std::min<std::uint64_t>(length, m_size - m_given));
        errno = 0;
        if (n > 0 && !read_at(m_file->fd.get(), out, n, m_at))
            return unexpected(read_failure(errno));
        m_at += n;
        return n;
    }

    // Fills the input buffer when it is empty; false on a read failure.
    Expected<void, UnpackError> refill() {
        if (m_input_held > m_input_used || m_left_in == 0)
            return {};
        if (m_input.empty())
            m_input.resize(INPUT_BUFFER);
        std::size_t const n = static_cast<std::size_t>(std::min<std::uint64_t>(m_input.size(), m_left_in));
        errno = 0;
        if (!read_at(m_file->fd.get(), m_input.data(), n, m_at))
            return unexpected(read_failure(errno));
        m_at += n;
        m_left_in -= n;
        m_input_held = n;
        m_input_used = 0;
        return {};
    }

    // Decompresses into `out`, asking for one byte more than the declared size has left, so that an entry
    // running past it shows.
    Expected<std::size_t, UnpackError> read_compressed(char* out, std::size_t length) {
        std::uint64_t const left = m_size - m_given;
        std::size_t const want = static_cast<std::size_t>(std::min<std::uint64_t>(length, left + 1));
        std::size_t produced = 0;
        while (produced < want && !m_ended) {
            if (auto filled = refill(); !filled)
                return unexpected(filled.error());
            // With the whole input taken, the decompressor may still hold output it had no room for.
            std::size_t const available = m_input_held - m_input_used;
            std::size_t used = 0, made = 0;
            auto const step = m_method == zip_records::METHOD_DEFLATED
                                  ? inflate_step(out + produced, want - produced, available, used, made)
                                  : bunzip_step(out + produced, want - produced, available, used, made);
            if (!step)
                return unexpected(step.error());
            m_input_used += used;
            produced += made;
            // No progress: the data ends before the stream does, or the stream is damaged.
            if (used == 0 && made == 0 && !m_ended)
                return unexpected(damaged(COMPRESSED_DATA_INVALID));
        }
        if (produced > left)
            return unexpected(damaged(INCONSISTENT));
        return produced;
    }

    Expected<void, UnpackError> inflate_step(char* out, std::size_t room, std::size_t available,
                                             std::size_t& used, std::size_t& made) {
        if (!m_inflating) {
            m_zlib = {};
            if (inflateInit2(&m_zlib, -MAX_WBITS) != Z_OK)
                return unexpected(UnpackError{false, "Malloc failure"});
            m_inflating = true;
        }
        auto const in_chunk = static_cast<uInt>(std::min<std::size_t>(available, 1u << 30));
        auto const out_chunk = static_cast<uInt>(std::min<std::size_t>(room, 1u << 30));
        m_zlib.next_in = reinterpret_cast<Bytef*>(m_input.data() + m_input_used);
        m_zlib.avail_in = in_chunk;
        m_zlib.next_out = reinterpret_cast<Bytef*>(out);
        m_zlib.avail_out = out_chunk;
        int const status = inflate(&m_zlib, Z_NO_FLUSH);
        used = in_chunk - m_zlib.avail_in;
        made = out_chunk - m_zlib.avail_out;
        if (status == Z_STREAM_END)
            m_ended = true;
        else if (status != Z_OK && status != Z_BUF_ERROR)
            return unexpected(damaged(COMPRESSED_DATA_INVALID));
        return {};
    }

    Expected<void, UnpackError> bunzip_step(char* out, std::size_t room, std::size_t available,
                                            std::size_t& used, std::size_t& made) {
        if (!m_bunzipping) {
            m_bzip2 = {};
            if (BZ2_bzDecompressInit(&m_bzip2, 0, 0) != BZ_OK)
                return unexpected(UnpackError{false, "Malloc failure"});
            m_bunzipping = true;
        }
        auto const in_chunk = static_cast<unsigned>(std::min<std::size_t>(available, 1u << 30));
        auto const out_chunk = static_cast<unsigned>(std::min<std::size_t>(room, 1u << 30));
        m_bzip2.next_in = m_input.data() + m_input_used;
        m_bzip2.avail_in = in_chunk;
        m_bzip2.next_out = out;
        m_bzip2.avail_out = out_chunk;
        int const status = BZ2_bzDecompress(&m_bzip2);
        used = in_chunk - m_bzip2.avail_in;
        made = out_chunk - m_bzip2.avail_out;
        if (status == BZ_STREAM_END)
            m_ended = true;
        else if (status != BZ_OK)
            return unexpected(damaged(COMPRESSED_DATA_INVALID));
        return {};
    }

    std::shared_ptr<ArchiveFile const> m_file;
    std::uint16_t m_method;
    std::uint32_t m_crc;
    std::uint64_t m_size;
    std::uint64_t m_at;      // the next byte of the entry's data to read
    std::uint64_t m_left_in; // of the compressed data
    std::uint64_t m_given = 0;
    std::uint32_t m_crc_so_far = 0;
    std::optional<UnpackError> m_failed;
    std::vector<char> m_input;
    std::size_t m_input_held = 0;
    std::size_t m_input_used = 0;
    bool m_ended = false;
    bool m_inflating = false;
    bool m_bunzipping = false;
    z_stream m_zlib{};
    bz_stream m_bzip2{};
};

namespace {

// Copies one entry into an open file through a fixed buffer, to the entry's end (which runs its checksum).
// It never writes more than the entry declares: a longer or a shorter entry is damaged.
Expected<void, UnpackError> copy_entry(ArchiveEntryStream::State& entry, UniqueFd out,
                                       std::vector<char>& buffer, UnpackRules const& rules) {
    for (;;) {
        if (stop_asked(rules))
            return unexpected(UnpackError{false, UNPACK_STOPPED});
        auto const n = entry.read(buffer.data(), buffer.size());
        if (!n)
            return unexpected(n.error());
        if (*n == 0)
            break;
        if (!write_all(out.get(), std::string_view(buffer.data(), *n)))
            return unexpected(UnpackError{false, errno_text(errno)});
    }
    if (!out.close())
        return unexpected(UnpackError{false, errno_text(errno)});
    return {};
}

// A stored entry's bytes in the archive's file: [at, at + size), whose CRC-32 must be `crc`.
struct StoredBytes {
    std::uint64_t at = 0;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
};

// Copies a stored entry's bytes straight from the archive's file into an open file through `buffer` and
// checks their CRC-32 at the end, with the reader's errors for a file that ends early or can't be read.
Expected<void, UnpackError> copy_stored(int in, StoredBytes const& bytes, UniqueFd out,
                                        std::vector<char>& buffer, UnpackRules const& rules) {
    std::uint32_t crc = 0;
    for (std::uint64_t done = 0; done < bytes.size;) {
        if (stop_asked(rules))
            return unexpected(UnpackError{false, UNPACK_STOPPED});
        std::size_t const n =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), bytes.size - done));
        errno = 0;
        if (!read_at(in, buffer.data(), n, bytes.at + done))
            return unexpected(read_failure(errno));
        std::string_view const piece(buffer.data(), n);
        crc = crc32_update(crc, piece);
        if (!write_all(out.get(), piece))
            return unexpected(UnpackError{false, errno_text(errno)});
        done += n;
    }
    if (crc != bytes.crc)
        return unexpected(damaged(CRC_ERROR));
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

    StoredCopies(int in, UnpackRules const& rules)
        : m_in(in), m_rules(rules),
          m_most(std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, MOST_COPIES)) {}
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
        auto const work = [in = m_in, &rules = m_rules, bytes,
                           slot = copy.get()](UniqueFd file, std::vector<char>& through) {
            auto copied = copy_stored(in, bytes, std::move(file), through, rules);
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
    UnpackRules const& m_rules;
    unsigned m_most;
    std::deque<std::unique_ptr<Running>> m_running;
    std::optional<Failure> m_failure;
};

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

ArchiveEntryStream::ArchiveEntryStream(std::unique_ptr<State> state) : m_state(std::move(state)) {}
ArchiveEntryStream::~ArchiveEntryStream() = default;
ArchiveEntryStream::ArchiveEntryStream(ArchiveEntryStream&& other) noexcept = default;

Result<std::size_t> ArchiveEntryStream::read(std::span<char> buffer) {
    auto const n = m_state->read(buffer.data(), buffer.size());
    if (!n)
        return fail(n.error().text);
    return *n;
}

Result<Archive> Archive::open(fs::path const& file, std::string_view not_an_archive) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return fail(errno_text(errno));
    auto opened = open_archive(std::move(fd));
    if (!opened)
        return fail(std::string(not_an_archive));
    return Archive(std::move(opened));
}

Archive::Archive(std::shared_ptr<ArchiveFile const> file) : m_file(std::move(file)) {}
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

std::optional<ArchiveEntryStream> Archive::open_entry(std::string_view name) {
    std::optional<std::pair<zip_records::RecordFacts, EntryPlace>> last;
    bool const walked =
        walk_entries(*m_file, [&](zip_records::RecordFacts const& facts, EntryPlace const& place) {
            if (facts.name == name)
                last.emplace(facts, place);
            return true;
        });
    if (!walked || !last)
        return std::nullopt;
    return ArchiveEntryStream(std::make_unique<ArchiveEntryStream::State>(m_file, last->first, last->second));
}

Expected<void, UnpackFailure> Archive::unpack_into(fs::path const& folder, UnpackRules const& rules) {
    using zip_records::RecordFacts;
    auto const stopped = [] { return failed(UnpackStep::Stopped, UNPACK_STOPPED); };
    // The directory was walked whole when the archive was opened; a walk that fails now met a changed file.
    auto const reread = [] {
        return failed(UnpackStep::OpenEntry, "The archive changed while it was unpacked.");
    };

    // First the whole plan from the directory: the folders and files with their declared sizes, and no link,
    // so that a refusal or a disk too small writes nothing. Nothing of it is kept per entry: the directory is
    // walked again to write.
    auto const room = free_space(folder);
    RoomNeeded needed(room ? std::max<std::uint64_t>(room->block, 1) : 1);
    std::optional<std::string> first_file;
    std::optional<UnpackFailure> refused;
    bool const planned = walk_entries(*m_file, [&](RecordFacts const& facts, EntryPlace const&) {
        if (stop_asked(rules)) {
            refused = UnpackFailure{UnpackStep::Stopped, UserError(UNPACK_STOPPED)};
            return false;
        }
        auto const enclosed = enclosed_entry_path(facts.name);
        if (!enclosed)
            return true;
        std::string const path = enclosed->generic_string();
        if (facts.unix_mode && (*facts.unix_mode & S_IFMT) == S_IFLNK) {
            refused = UnpackFailure{UnpackStep::Link, UserError(rules.link_message(path))};
            return false;
        }
        if (is_folder_name(facts.name)) {
            needed.add_folder(path);
        } else {
            needed.add_file(path, facts.size);
            if (!first_file)
                first_file = path;
        }
        return true;
    });
    if (refused)
        return unexpected(std::move(*refused));
    if (!planned)
        return reread();
    auto const no_room = [&](std::string const& path, int error) {
        return failed(UnpackStep::NoSpace, rules.copy_message(path, UnpackError{false, errno_text(error)}));
    };
    if (room && !needed.fits(*room))
        return no_room(first_file.value_or(std::string()), ENOSPC);

    // Then every entry in the archive's order. A folder or file that can't be made for lack of room ends like
    // a disk found too small; any other cause is the system's own text.
    std::vector<char> buffer(COPY_BUFFER);
    StoredCopies copies(m_file->fd.get(), rules);
    std::uint64_t order = 0;
    std::error_code ec;
    bool const written = walk_entries(*m_file, [&](RecordFacts const& facts, EntryPlace const& place) {
        auto const fail_with = [&](Unexpected<UnpackFailure> failure) {
            refused = std::move(failure.error);
            return false;
        };
        if (stop_asked(rules))
            return fail_with(stopped());
        auto const enclosed = enclosed_entry_path(facts.name);
        if (!enclosed)
            return true;
        fs::path const& relative = *enclosed;
        fs::path const target = folder / relative;
        if (is_folder_name(facts.name)) {
            fs::create_directories(target, ec);
            if (ec && is_lack_of_room(ec.value()))
                return fail_with(no_room(relative.generic_string(), ec.value()));
            if (ec)
                return fail_with(failed(UnpackStep::Create, ec.message()));
            return true;
        }
        ++order;
        if (copies.failed())
            return false; // the earliest failure is taken when the copies are finished
        fs::create_directories(target.parent_path(), ec);
        if (ec && is_lack_of_room(ec.value()))
            return fail_with(no_room(relative.generic_string(), ec.value()));
        if (ec)
            return fail_with(failed(UnpackStep::Create, ec.message()));
        auto const mode = rules.file_mode(facts.unix_mode);
        // A link already at the target (which no archive can make, but a folder might hold) is never
        // followed. A later entry of the same name replaces the file, once a copy into it has ended.
        bool const busy = copies.busy();
        UniqueFd out(
            ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (busy ? 0 : O_TRUNC), mode));
        if (out.get() >= 0 && busy)
            copies.wait_for_file(out.get());
        if (out.get() < 0 || (busy && ::ftruncate(out.get(), 0) != 0)) {
            int const error = errno;
            if (is_lack_of_room(error))
                return fail_with(no_room(relative.generic_string(), error));
            return fail_with(failed(UnpackStep::Create, errno_text(error)));
        }
        Expected<void, UnpackError> copied;
        if (facts.method == zip_records::METHOD_STORED) {
            StoredBytes const bytes{place.data, facts.size, facts.crc};
            if (facts.size >= COPIED_APART) {
                copies.start(order, relative.generic_string(), bytes, std::move(out), buffer);
                return true;
            }
            copied = copy_stored(m_file->fd.get(), bytes, std::move(out), buffer, rules);
        } else {
            ArchiveEntryStream::State entry(m_file, facts, place);
            copied = copy_entry(entry, std::move(out), buffer, rules);
        }
        if (!copied && copied.error().text == UNPACK_STOPPED)
            return fail_with(stopped());
        if (!copied)
            return fail_with(
                failed(UnpackStep::Copy, rules.copy_message(relative.generic_string(), copied.error())));
        return true;
    });
    if (auto const earliest = copies.finish()) {
        if (earliest->error.text == UNPACK_STOPPED)
            return stopped();
        return failed(UnpackStep::Copy, rules.copy_message(earliest->path, earliest->error));
    }
    if (refused)
        return unexpected(std::move(*refused));
    if (!written)
        return reread();
    return {};
}

} // namespace quorvel::archives
