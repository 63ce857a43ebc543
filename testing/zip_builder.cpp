/*
 * Builds ZIP archives for tests in three ways. make_zip and write_filled_zip go through libzip:
 * the first writes into an in-memory buffer, the second writes to a file from entries generated on
 * demand by a callback. raw_zip_records, raw_zip and write_raw_zip lay the bytes out by hand for
 * archives libzip would not produce, with directory_end_records and put_le shared between them.
 * Every failure throws std::runtime_error, and libzip paths discard the archive before throwing.
 */
#include "testing/zip_builder.hpp"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace quorvel::testing {

namespace {

// Owns a libzip source; libzip counts references, so the archive's hold on it is separate from ours.
struct SourceRef {
    // One libzip reference, dropped when the holder goes out of scope.
    zip_source_t* source;
    ~SourceRef() { zip_source_free(source); }
};

// The error's text; `error` belongs to the caller.
[[noreturn]] void fail(std::string const& what, zip_error_t* error) {
    throw std::runtime_error(what + ": " + zip_error_strerror(error));
}

// Reads the buffer source from the start after the archive has been closed into it; the error
// object belongs to the source.
std::string read_all(zip_source_t* source) {
    zip_error_t* error = zip_source_error(source);
    if (zip_source_open(source) != 0)
        fail("reading the archive back", error);
    std::string bytes;
    char buffer[8192];
    zip_int64_t got = 0;
    // Reads in 8 KiB chunks until libzip returns 0 at the end or a negative value on error.
    while ((got = zip_source_read(source, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, static_cast<std::size_t>(got));
    // Closed before the error check, so the source is closed on both paths.
    zip_source_close(source);
    if (got < 0)
        fail("reading the archive back", error);
    return bytes;
}

} // namespace

namespace {

// Adds `data` (taken over, also when adding fails) under `name`; on failure the archive is discarded and the
// reason thrown.
zip_uint64_t add_entry(zip_t* archive, std::string const& name, zip_source_t* data) {
    // A null source, from a failed zip_source_buffer or zip_source_function, is handled as a
    // failed add.
    zip_int64_t const index =
        data ? zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_RAW) : zip_int64_t{-1};
    if (index < 0) {
        // libzip leaves the source with the caller when zip_file_add fails, so it is freed here.
        if (data)
            zip_source_free(data);
        // The message is taken before zip_discard, which frees the archive and its error with it.
        std::string text = "adding " + name + ": " + zip_strerror(archive);
        zip_discard(archive);
        throw std::runtime_error(text);
    }
    return static_cast<zip_uint64_t>(index);
}

} // namespace

std::string make_zip(std::vector<ZipEntry> const& entries, ZipCompression compression) {
    // libzip writes no archive at all for zero entries; an empty archive is its end record alone.
    if (entries.empty())
        return std::string("PK\x05\x06", 4) + std::string(18, '\0');

    zip_error_t error;
    zip_error_init(&error);
    // Finalizes the error on every exit, thrown ones included.
    struct ErrorRef {
        zip_error_t* error;
        ~ErrorRef() { zip_error_fini(error); }
    } const error_ref{&error};
    // An empty, growable buffer source: zip_close writes the archive into it.
    zip_source_t* const made = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!made)
        fail("zip_source_buffer_create", &error);
    SourceRef buffer{made};
    // The archive takes one reference and drops it on close; ours keeps the written bytes readable.
    zip_source_keep(buffer.source);
    zip_t* archive = zip_open_from_source(buffer.source, ZIP_TRUNCATE, &error);
    if (!archive) {
        // Drops the reference taken by zip_source_keep; SourceRef drops the one from creation.
        zip_source_free(buffer.source);
        fail("zip_open_from_source", &error);
    }
    for (auto const& entry : entries) {
        // libzip reads the entry's bytes only when the archive is written, from the caller's buffer.
        zip_source_t* data = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
        auto const i = add_entry(archive, entry.name, data);
        zip_set_file_compression(archive, i,
                                 compression == ZipCompression::Deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
        if (entry.unix_mode)
            zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, *entry.unix_mode << 16);
    }
    // On failure the archive is still open, so it is discarded explicitly.
    if (zip_close(archive) != 0) {
        std::string text = std::string("writing the archive: ") + zip_strerror(archive);
        zip_discard(archive);
        throw std::runtime_error(text);
    }
    // The archive's reference is gone after zip_close; ours keeps the bytes until read_all has
    // copied them.
    return read_all(buffer.source);
}

namespace {

// State of one generated entry: `offset` counts the bytes handed out so far.
struct FilledSource {
    std::string text;
    std::uint64_t size; // of the whole entry
    char fill;
    std::uint64_t offset = 0;
};

zip_int64_t filled_callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* source = static_cast<FilledSource*>(state);
    switch (command) {
    case ZIP_SOURCE_OPEN:
        // Reset on open, so a second read pass starts again from the first byte.
        source->offset = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        // Clipped to what is left, so a read past the end returns 0. E.g. text "ab", size 5, fill
        // 'x': a 4-byte read copies "ab" and then "xx", and the next read gives one 'x'.
        std::uint64_t const n = std::min<std::uint64_t>(length, source->size - source->offset);
        auto* out = static_cast<char*>(data);
        for (std::uint64_t i = 0; i < n;) {
            std::uint64_t const at = source->offset + i;
            if (at < source->text.size()) {
                std::uint64_t const k = std::min<std::uint64_t>(n - i, source->text.size() - at);
                std::memcpy(out + i, source->text.data() + at, k);
                i += k;
            } else {
                std::memset(out + i, source->fill, n - i);
                i = n;
            }
        }
        source->offset += n;
        return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
        return 0;
    // Only the size is reported, so libzip knows the entry's length before reading it.
    case ZIP_SOURCE_STAT: {
        auto* stat = static_cast<zip_stat_t*>(data);
        zip_stat_init(stat);
        stat->size = source->size;
        stat->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return 2 * sizeof(int);
    case ZIP_SOURCE_FREE:
        // libzip frees the source here, which ends the ownership taken in write_filled_zip.
        delete source;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        // Commands outside this set reach the default and are refused.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
        return -1;
    }
}

} // namespace

void write_filled_zip(std::filesystem::path const& file, std::vector<FilledZipEntry> const& entries) {
    int error_code = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error_code);
    if (!archive)
        throw std::runtime_error("zip_open failed for " + file.string());
    for (auto const& entry : entries) {
        // The source owns `state` once it exists; if creation fails, state is deleted here and
        // add_entry throws on the null.
        auto* state = new FilledSource{entry.text, entry.text.size() + entry.size, entry.fill};
        zip_source_t* data = zip_source_function(archive, &filled_callback, state);
        if (!data)
            delete state;
        // Level 1 is the fastest deflate; runs of one byte shrink so far that a small file holds
        // huge entries.
        zip_set_file_compression(archive, add_entry(archive, entry.name, data), ZIP_CM_DEFLATE, 1);
    }
    if (zip_close(archive) != 0) {
        std::string text = std::string("writing the archive: ") + zip_strerror(archive);
        zip_discard(archive);
        throw std::runtime_error(text);
    }
}

namespace {

// Appends `width` low bytes, least significant first: 0x0102 at width 2 gives 02 01. Higher bits
// are dropped, so at width 2 a count of 70,000 becomes 4,464.
void put_le(std::string& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

} // namespace

std::string directory_end_records(std::uint64_t offset, std::uint64_t size, std::uint64_t count, bool zip64) {
    std::string out;
    std::uint64_t const end = offset + size;
    if (zip64) {
        put_le(out, 0x06064b50, 4);
        // 44: the record's 56 bytes minus the 4-byte signature and this 8-byte field.
        put_le(out, 56 - 12, 8); // the record's length past this field
        put_le(out, 45, 2);      // made by: version 4.5
        put_le(out, 45, 2);      // needed to read: 4.5, for ZIP64
        put_le(out, 0, 4);       // this disk
        put_le(out, 0, 4);       // the disk the directory starts on
        put_le(out, count, 8);   // records on this disk
        put_le(out, count, 8);   // records in all
        put_le(out, size, 8);
        put_le(out, offset, 8);
        // The locator, which tells readers where the ZIP64 end record is.
        put_le(out, 0x07064b50, 4);
        put_le(out, 0, 4);   // the disk of the ZIP64 end record
        // The ZIP64 record begins right after the directory, at offset + size.
        put_le(out, end, 8); // where it starts
        put_le(out, 1, 4);   // disks in all
    }
    put_le(out, 0x06054b50, 4);
    put_le(out, 0, 2); // this disk
    put_le(out, 0, 2); // the disk the directory starts on
    // The all-ones values send readers to the ZIP64 record; without zip64, counts above 65,535
    // wrap through put_le.
    put_le(out, zip64 ? 0xFFFF : count, 2);
    put_le(out, zip64 ? 0xFFFF : count, 2);
    put_le(out, zip64 ? 0xFFFFFFFF : size, 4);
    put_le(out, zip64 ? 0xFFFFFFFF : offset, 4);
    put_le(out, 0, 2);
    return out;
}

void write_raw_zip(std::filesystem::path const& file, std::uint64_t count,
                   std::function<RawZipEntry(std::uint64_t i)> const& entry, EndShape shape) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(file.c_str(), "wb"), &std::fclose);
    if (!out)
        throw std::runtime_error("can't write " + file.string());
    // The local records first, then the directory: both walks give each entry the same offset.
    std::uint64_t directory_at = 0, directory_size = 0;
    // Two passes over the same entries: local records first, then directory records. `at` restarts
    // at 0 each time, so both passes compute the same offsets and directory_at ends as the total
    // length of the local records.
    for (bool const directory : {false, true}) {
        std::uint64_t at = 0;
        for (std::uint64_t i = 0; i < count; ++i) {
            // entry(i) is asked for again on each pass and must return the same entry both times.
            auto const made = raw_zip_records(entry(i), at);
            at += made.local.size();
            std::string const& bytes = directory ? made.directory : made.local;
            std::fwrite(bytes.data(), 1, bytes.size(), out.get());
            if (directory)
                directory_size += bytes.size();
        }
        directory_at = at;
    }
    std::string end = directory_end_records(directory_at, directory_size, count, shape == EndShape::Zip64);
    if (shape == EndShape::ClassicLargest) {
        // Bytes 8 to 11 are the classic record's two 2-byte entry counts, here both set to 65,535.
        end[8] = end[9] = end[10] = end[11] = '\xFF';
    } else if (shape == EndShape::GapBeforeEnd) {
        // The zero byte sits between the directory and the end record, so the end record starts
        // one byte past where the directory ends.
        end.insert(0, 1, '\0');
    } else if (shape == EndShape::CopyInTheComment) {
        std::string const copy = end;
        // Byte 20 is the low byte of the comment length, set to 22, the copy's size; the high byte
        // stays 0.
        end[20] = static_cast<char>(copy.size());
        end += copy;
    }
    std::fwrite(end.data(), 1, end.size(), out.get());
    // The fwrite results go unchecked, so write errors are caught here through fflush and ferror.
    if (std::fflush(out.get()) != 0 || std::ferror(out.get()))
        throw std::runtime_error("can't write " + file.string());
}

void write_empty_entries_zip(std::filesystem::path const& file, std::string const& manifest,
                             std::uint64_t count, EndShape shape) {
    // Two fixed entries come first, so `count` empty files follow. Entry i = 1236 is file 1234,
    // named "e/d0001/f00001234".
    write_raw_zip(
        file, count + 2,
        [&manifest](std::uint64_t i) {
            if (i == 0)
                return RawZipEntry{"zelmar.manifest.json", manifest, {}, {}, {}};
            if (i == 1)
                return RawZipEntry{"dist/index.html", "<p>empty entries</p>", {}, {}, {}};
            char name[64];
            std::snprintf(name, sizeof name, "e/d%04llu/f%08llu",
                          static_cast<unsigned long long>((i - 2) / 1000),
                          static_cast<unsigned long long>(i - 2));
            return RawZipEntry{name, {}, {}, {}, {}};
        },
        shape);
}

std::uint32_t zip_crc32(std::string const& bytes) {
    // zlib's CRC-32, seeded with 0.
    return static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<Bytef const*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::string unicode_path_extra(std::string const& stored_name, std::string const& name) {
    std::string out;
    put_le(out, 0x7075, 2);
    // Data length: the 1-byte version plus the 4-byte CRC, then the name itself.
    put_le(out, 5 + name.size(), 2);
    put_le(out, 1, 1);
    // The CRC of the stored name lets readers tell whether this UTF-8 name still belongs to it.
    put_le(out, zip_crc32(stored_name), 4);
    return out + name;
}

RawZipRecords raw_zip_records(RawZipEntry const& entry, std::uint64_t offset) {
    RawZipRecords records;
    std::uint32_t const crc = zip_crc32(entry.data);
    // A declared size replaces the real one in both headers, while all of `data` is still written.
    std::uint64_t const size = entry.declared_size.value_or(static_cast<std::uint32_t>(entry.data.size()));
    // Version 2.0 needed, no flags, stored, 1980-01-01 00:00.
    auto const common = [&](std::string& into) {
        put_le(into, 20, 2);
        put_le(into, 0, 2);
        put_le(into, 0, 2);
        put_le(into, 0, 2);
        // DOS date 0x21: year 1980, month 1, day 1; the time before it is midnight.
        put_le(into, 0x21, 2);
        put_le(into, crc, 4);
        // Compressed and uncompressed sizes are the same, since entries are stored.
        put_le(into, size, 4);
        put_le(into, size, 4);
        put_le(into, entry.name.size(), 2);
    };
    auto& local = records.local;
    put_le(local, 0x04034b50, 4);
    common(local);
    put_le(local, entry.extra.size(), 2);
    local += entry.name + entry.extra + entry.data;
    auto& directory = records.directory;
    put_le(directory, 0x02014b50, 4);
    put_le(directory, 20, 2); // made by: version 2.0 on DOS
    common(directory);
    put_le(directory, entry.extra.size(), 2);
    put_le(directory, entry.comment.size(), 2);
    put_le(directory, 0, 2); // disk
    put_le(directory, 0, 2); // internal attributes
    put_le(directory, 0, 4); // external attributes
    // The offset is kept to 32 bits; no ZIP64 extra is written.
    put_le(directory, offset, 4);
    directory += entry.name + entry.extra + entry.comment;
    return records;
}

std::string raw_zip(std::vector<RawZipEntry> const& entries, std::string const& comment) {
    std::string out, directory;
    for (auto const& entry : entries) {
        // Each local header starts where the bytes so far end.
        auto const records = raw_zip_records(entry, out.size());
        out += records.local;
        directory += records.directory;
    }
    std::uint64_t const directory_at = out.size();
    out += directory;
    put_le(out, 0x06054b50, 4);
    put_le(out, 0, 4);
    put_le(out, entries.size(), 2);
    put_le(out, entries.size(), 2);
    put_le(out, directory.size(), 4);
    put_le(out, directory_at, 4);
    // The comment length, with the comment after it, ends the archive.
    put_le(out, comment.size(), 2);
    return out + comment;
}

} // namespace quorvel::testing
