#pragma once

// What an archive holds, read with libzip straight from its bytes apart from the unpacker: the path each
// entry name encloses (worked out here on its own), the bytes of the last entry of each path, and the folders
// above them. The unpack targets compare the folder they got with it. Also a way to describe an archive in a
// few bytes and have the test ZIP builder make it, so that entries of a megabyte are reached by small inputs.

#include "fuzz/fuzz_support.hpp"
#include "testing/zip_builder.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::fuzz {

// The path an entry name stands for inside the folder it is unpacked into, parts joined with "/": "/" and
// "\" both separate parts, empty and "." parts count for nothing, ".." takes back the part before it. None
// for a name with a NUL or ":", one that starts at a root, or one whose ".." climbs above the top.
inline std::optional<std::string> enclosed_path(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\' ||
        name.find_first_of(std::string_view(":\0", 2)) != std::string_view::npos)
        return std::nullopt;
    std::vector<std::string> parts{""};
    for (char const c : std::string(name) + "/") {
        if (c != '/' && c != '\\') {
            parts.back() += c;
            continue;
        }
        std::string const part = std::move(parts.back());
        parts.pop_back();
        if (part == "..") {
            if (parts.empty())
                return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        parts.emplace_back();
    }
    parts.pop_back();
    if (parts.empty())
        return std::nullopt;
    std::string path;
    for (auto const& part : parts)
        path += (path.empty() ? "" : "/") + part;
    return path;
}

struct ArchiveEntry {
    std::string name;                // as stored
    std::optional<std::string> data; // none when libzip can't read it to its end
};

struct ArchiveContents {
    bool opened = false;                      // libzip took the archive
    std::vector<ArchiveEntry> entries;        // in the archive's order
    std::map<std::string, std::size_t> files; // the last file entry of each enclosed path, by its index
    std::set<std::string> folders;            // each ends with "/"

    // Whether a tree as `tree_of` lists it holds only what the archive may place, under `prefix`.
    bool allows(std::set<std::string> const& tree, std::string const& prefix) const {
        for (auto const& name : tree) {
            if (name == prefix)
                continue;
            if (!name.starts_with(prefix))
                return false;
            auto const inner = name.substr(prefix.size());
            if (!(inner.ends_with('/') ? folders.contains(inner)
                                       : files.contains(inner) || folders.contains(inner + "/")))
                return false;
        }
        return true;
    }

    // Whether the files under `folder` are exactly the archive's files, each holding the bytes of the last
    // entry of its path (a later entry of the same path replaces the earlier one).
    bool unpacked_as(std::filesystem::path const& folder) const {
        std::set<std::string> found;
        for (auto const& name : tree_of(folder)) {
            if (name.ends_with('/'))
                continue;
            auto const held = files.find(name);
            if (held == files.end() || !entries[held->second].data)
                return false;
            std::ifstream in(folder / name, std::ios::binary);
            std::string const written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            if (!in.good() && !in.eof())
                return false;
            if (written != *entries[held->second].data)
                return false;
            found.insert(name);
        }
        return found.size() == files.size();
    }

    // The data of the one entry stored under exactly `name`; none when there isn't exactly one, or it can't
    // be read.
    std::optional<std::string> only(std::string_view name) const {
        std::optional<std::string> data;
        int seen = 0;
        for (auto const& entry : entries)
            if (entry.name == name && ++seen == 1)
                data = entry.data;
        return seen == 1 ? data : std::nullopt;
    }
};

// Reads every entry of the archive in `bytes`, each up to `limit` bytes (one more shows that it is longer).
inline ArchiveContents archive_contents(std::string_view bytes, std::size_t limit) {
    ArchiveContents contents;
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr)
        return contents;
    // With libzip's full consistency check, which takes only archives whose every record agrees with the
    // entry it describes: what it reads of them is what the unpacker must write.
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (archive == nullptr) {
        zip_source_free(source);
        return contents;
    }
    contents.opened = true;
    std::string buffer(64 * 1024, '\0');
    zip_int64_t const count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        char const* raw = zip_get_name(archive, zip_uint64_t(i), ZIP_FL_ENC_RAW);
        if (raw == nullptr)
            continue;
        ArchiveEntry entry{raw, std::string()};
        zip_file_t* file = zip_fopen_index(archive, zip_uint64_t(i), 0);
        if (file == nullptr)
            entry.data.reset();
        // Grown once to the size the entry declares, when that is within the limit and believable (a folder's
        // declared size is never checked).
        zip_stat_t stat;
        if (entry.data && zip_stat_index(archive, zip_uint64_t(i), 0, &stat) == 0 &&
            (stat.valid & ZIP_STAT_SIZE) && stat.size <= std::min<std::uint64_t>(limit, 64u << 20))
            entry.data->reserve(stat.size + 1);
        while (entry.data && entry.data->size() <= limit) {
            std::size_t const left = limit - entry.data->size();
            zip_int64_t const n =
                zip_fread(file, buffer.data(), left < buffer.size() ? left + 1 : buffer.size());
            if (n < 0)
                entry.data.reset();
            else if (n == 0)
                break;
            else
                entry.data->append(buffer.data(), std::size_t(n));
        }
        if (file != nullptr)
            zip_fclose(file);
        std::string_view const name(entry.name);
        if (auto const path = enclosed_path(name)) {
            if (name.ends_with('/') || name.ends_with('\\'))
                contents.folders.insert(*path + "/");
            else
                contents.files[*path] = contents.entries.size();
            for (auto slash = path->find('/'); slash != std::string::npos; slash = path->find('/', slash + 1))
                contents.folders.insert(path->substr(0, slash + 1));
        }
        contents.entries.push_back(std::move(entry));
    }
    zip_discard(archive);
    return contents;
}

// The number of bytes within which the described entries reach the 1 MiB caps of the records they hold.
inline constexpr std::size_t MIB = 1'048'576;

// An archive from its description: entries, each a byte of name length and the name, a byte of kind, a byte
// of data length and the data. The kind's low bits give the Unix mode the archive records (none, a file, a
// program or a link); a kind of 252 or more pads the entry's data with white space to 2 bytes below 1 MiB
// up to 1 byte above it (by its low bits), which is rare because such an entry takes long to unpack.
// `deflate` compresses the entries. None when the ZIP builder refuses the entries (it refuses a name twice,
// for one).
inline std::optional<std::string> described_archive(std::string_view description, bool deflate) {
    std::vector<testing::ZipEntry> entries;
    auto take_text = [&description] {
        std::size_t const wanted = take_byte(description);
        auto const length = std::min(wanted, description.size());
        std::string text(description.substr(0, length));
        description.remove_prefix(length);
        return text;
    };
    while (!description.empty()) {
        testing::ZipEntry entry;
        entry.name = take_text();
        unsigned const kind = take_byte(description);
        entry.data = take_text();
        if (kind >= 252 && entry.data.size() < MIB - 2 + (kind & 3))
            entry.data.resize(MIB - 2 + (kind & 3), ' ');
        static constexpr std::optional<std::uint32_t> modes[] = {std::nullopt, S_IFREG | 0644, S_IFREG | 0755,
                                                                 S_IFLNK | 0777};
        entry.unix_mode = modes[kind & 3];
        entries.push_back(std::move(entry));
    }
    try {
        return testing::make_zip(entries,
                                 deflate ? testing::ZipCompression::Deflate : testing::ZipCompression::Store);
    } catch (std::runtime_error const&) {
        return std::nullopt;
    }
}

// The archive an unpack target's input stands for: after a first byte of 0, the archive's bytes as they
// are; after 1 or more, a description of one, stored (1) or deflated (2 or more).
inline std::optional<std::string> archive_of_input(std::string_view input) {
    unsigned const form = take_byte(input);
    if (form == 0)
        return std::string(input);
    return described_archive(input, form >= 2);
}

} // namespace quorvel::fuzz
