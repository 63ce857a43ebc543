#pragma once

// The answers of the "quorvel" scheme that come from the computer: plain answers that pages must never cache,
// and files with support for one byte range. Files are answered from disk by the shell (a FileRange body)
// once they are larger than SMALL_FILE_LIMIT, so a game's 1 GiB asset never sits whole in memory; the bytes
// the page receives are the same either way. Any thread; file_response blocks on the disk.

#include "shell/responders.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::site {

// An open range ("bytes=N-") is answered with at most this many bytes; the page asks again for the rest.
inline constexpr std::uint64_t OPEN_RANGE_CAP = 8 * 1024 * 1024;

// Bodies up to this size are read at once; larger ones are streamed from the file by the shell.
inline constexpr std::uint64_t SMALL_FILE_LIMIT = 1024 * 1024;

inline constexpr std::string_view NOT_FOUND_TEXT = "Not found";

// Exactly two headers, Content-Type and Cache-Control "no-cache", and the body.
shell::SchemeResponse no_cache_response(int status, std::string_view content_type, std::string body);

// 404, "text/plain; charset=utf-8", "Not found".
shell::SchemeResponse not_found_response();

// 500 for a file that is there but that the system can't open now (no descriptor left, say): the start of the
// text, then the system's reason.
inline constexpr std::string_view UNREADABLE_FILE_TEXT = "Quorvel can't open the file";
shell::SchemeResponse unreadable_file_response(int err);

// A chosen byte range, both ends included.
struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool operator==(ByteRange const&) const = default;
};

// The range a Range header value asks of a file of `size` bytes, or nothing when the value is to be ignored
// (another unit, a list, a malformed number, last below first, a suffix of 0). The start may lie at or beyond
// the size; the caller answers 416 then.
std::optional<ByteRange> parse_byte_range(std::string_view value, std::uint64_t size);

// Whether a Range value may be used: only bytes 0x20 to 0x7E and TAB.
bool is_usable_range_value(std::string_view value);

// The file with one byte range: 206 with Content-Range for a usable range, 416 for a range that starts at or
// after the end, 200 with the whole file otherwise, 404 when the file is not there or can't be read, and
// `unreadable_file_response` when the system can't open it now. Every answer
// but 404 carries Content-Type, Cache-Control "no-cache" and Accept-Ranges "bytes". `range` must already have
// passed is_usable_range_value (callers drop other values).
shell::SchemeResponse file_response(std::filesystem::path const& path, std::string_view content_type,
                                    std::optional<std::string_view> range);

// The whole file as a body (read, or streamed from disk when large), or nothing when it can't be opened or
// read. Used for answers that are whole files without the range headers (kept copies).
std::optional<shell::SchemeResponse::Body> whole_file_body(std::filesystem::path const& path);

} // namespace quorvel::site
