#pragma once

// What the fuzz targets share: a check that stops the run with the property it names, the input as text, a
// scratch folder per process and a way to fill a file in it, and the walks the targets compare folders with.

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvel::fuzz {

[[noreturn]] inline void broken(char const* what, char const* file, int line) {
    std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, what);
    std::abort();
}

// Stops the run when a property of the reader does not hold, so libFuzzer keeps the input as a crash.
#define QV_FUZZ_CHECK(condition)                                                                             \
    ((condition) ? (void)0 : ::quorvel::fuzz::broken(#condition, __FILE__, __LINE__))

inline std::string_view as_text(std::uint8_t const* data, std::size_t size) {
    return {reinterpret_cast<char const*>(data), size};
}

// Takes the first byte of `input` off as a small number (0 when empty).
inline unsigned take_byte(std::string_view& input) {
    if (input.empty())
        return 0;
    auto const byte = static_cast<unsigned char>(input.front());
    input.remove_prefix(1);
    return byte;
}

// Splits `input` at its first NUL byte: the text before it and the rest.
inline std::pair<std::string_view, std::string_view> split_at_nul(std::string_view input) {
    auto const nul = input.find('\0');
    if (nul == std::string_view::npos)
        return {input, {}};
    return {input.substr(0, nul), input.substr(nul + 1)};
}

// A folder of this process's own under the temporary folder, removed when the process ends.
inline std::filesystem::path const& scratch_root() {
    static std::filesystem::path const root = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-fuzz.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            broken("a scratch folder can be made", __FILE__, __LINE__);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(scratch_root(), ec);
        });
        return std::filesystem::path(pattern);
    }();
    return root;
}

// Empties the scratch folder and gives it back.
inline std::filesystem::path const& fresh_scratch() {
    auto const& root = scratch_root();
    std::error_code ec;
    for (auto const& entry : std::filesystem::directory_iterator(root, ec)) {
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(entry.path(), ec);
    }
    return root;
}

// Writes `bytes` as the whole of the file at `path`.
inline void write_file(std::filesystem::path const& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every entry under `folder`, relative to it, in "/" form; folders end with "/". Links are listed, not
// followed.
inline std::set<std::string> tree_of(std::filesystem::path const& folder) {
    std::set<std::string> names;
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        auto name = it->path().lexically_relative(folder).generic_string();
        if (it->is_directory(ec) && !it->is_symlink(ec))
            name += "/";
        names.insert(std::move(name));
    }
    return names;
}

// Every entry under `folder` as `tree_of` names it, with the bytes of each file (a folder's are empty).
inline std::map<std::string, std::string> snapshot_of(std::filesystem::path const& folder) {
    std::map<std::string, std::string> out;
    for (auto const& name : tree_of(folder)) {
        std::string& bytes = out[name];
        if (name.ends_with('/'))
            continue;
        std::ifstream in(folder / name, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

// Whether every entry under `folder` is a plain file or folder, and no file carries set-id bits.
inline bool only_plain_entries(std::filesystem::path const& folder) {
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0)
            return false;
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            return false;
        if (st.st_mode & (S_ISUID | S_ISGID))
            return false;
    }
    return true;
}

} // namespace quorvel::fuzz
