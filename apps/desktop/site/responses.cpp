/*
 * Builds the scheme's answers from local files and fixed texts. file_response opens the path once
 * with open_regular, parses an optional Range value against the size taken from that descriptor,
 * then lets body_of either read the bytes into a string or hand the same shared descriptor to the
 * shell as a FileRange when the length exceeds SMALL_FILE_LIMIT. Every later read goes through
 * that descriptor, so replacing the path after the check does not change what is sent.
 * whole_file_body uses the same opening and body choice without range headers.
 */
#include "apps/desktop/site/responses.hpp"

#include "base/files.hpp"
#include "base/unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::site {

namespace {

constexpr std::string_view PLAIN_TEXT = "text/plain; charset=utf-8";

std::string_view trim_blanks(std::string_view text) {
    // Only spaces and tabs are trimmed, the blanks allowed around a Range value and its numbers.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// One or more decimal digits, optionally after one "+", that fit in 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    // from_chars does not accept a leading '+', so one is stripped here; the digit check then
    // rejects anything else, such as the '-' of "+-9".
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    std::uint64_t value = 0;
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value above 2^64 - 1 gives result_out_of_range, and trailing text such as the "x10" of
    // "0x10" leaves end short, so neither is partly accepted.
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

using Fd = quorvel::UniqueFd;

// Reads exactly `length` bytes at `offset`; nothing when the file ends first or a read fails.
std::optional<std::string> read_exactly(int fd, std::uint64_t offset, std::uint64_t length) {
    std::string out(length, '\0');
    std::uint64_t done = 0;
    while (done < length) {
        // pread leaves the descriptor's own offset untouched, so ranged reads don't disturb a
        // shared descriptor.
        ssize_t const n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        // 0 means the file ended before `length` bytes, e.g. it shrank after fstat; the whole read
        // then fails.
        if (n <= 0)
            return std::nullopt;
        done += static_cast<std::uint64_t>(n);
    }
    return out;
}

// Reads to the end of the file, starting with room for `expected` bytes.
std::optional<std::string> read_to_end(int fd, std::uint64_t expected) {
    std::string out;
    // `expected` is only a reservation; the result stops at the file's real end.
    out.reserve(expected);
    char buffer[64 * 1024];
    for (;;) {
        ssize_t const n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

struct OpenFile {
    // Shared so a FileRange body can keep the descriptor after this OpenFile is gone.
    std::shared_ptr<Fd> fd;
    std::uint64_t size = 0;
    int error = 0; // why it could not be opened, when it is there
};

// Only regular files are served: a folder or a device under a game's path is treated as absent.
std::optional<OpenFile> open_regular(std::filesystem::path const& path) {
    // Opened before any check so the type and size come from the very file that is later read.
    auto fd = std::make_shared<Fd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd->get() < 0) {
        // A missing file gives nothing, which callers turn into 404; other open failures keep
        // errno for a 500.
        if (means_absent(errno))
            return std::nullopt;
        return OpenFile{nullptr, 0, errno};
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0)
        return OpenFile{std::move(fd), 0};
    if (!S_ISREG(st.st_mode))
        return std::nullopt;
    return OpenFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

std::optional<shell::SchemeResponse::Body> body_of(OpenFile const& file, std::uint64_t offset,
                                                   std::uint64_t length, bool whole) {
    // A large body streams from the descriptor checked above; the path is never opened again.
    if (length > SMALL_FILE_LIMIT)
        return shell::FileRange{file.fd, offset, length};
    // A whole answer reads to the end rather than exactly `length` bytes, so bytes added since
    // fstat are sent too.
    auto bytes = whole ? read_to_end(file.fd->get(), length) : read_exactly(file.fd->get(), offset, length);
    if (!bytes)
        return std::nullopt;
    return std::move(*bytes);
}

} // namespace

shell::SchemeResponse no_cache_response(int status, std::string_view content_type, std::string body) {
    return {status,
            {{"Content-Type", std::string(content_type)}, {"Cache-Control", "no-cache"}},
            std::move(body)};
}

shell::SchemeResponse not_found_response() {
    return no_cache_response(404, PLAIN_TEXT, std::string(NOT_FOUND_TEXT));
}

shell::SchemeResponse unreadable_file_response(int err) {
    return no_cache_response(500, PLAIN_TEXT,
                             UserError(std::string(UNREADABLE_FILE_TEXT)).because(errno_text(err)).message());
}

// Any byte outside visible ASCII except TAB, including CR, LF, DEL and bytes above 0x7E, makes the
// value unusable.
bool is_usable_range_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 || c > 0x7E) && c != '\t')
            return false;
    return true;
}

std::optional<ByteRange> parse_byte_range(std::string_view value, std::uint64_t size) {
    value = trim_blanks(value);
    constexpr std::string_view UNIT = "bytes=";
    if (!value.starts_with(UNIT))
        return std::nullopt;
    value.remove_prefix(UNIT.size());
    // A list of ranges is ignored entirely rather than answered with its first part.
    if (value.find(',') != std::string_view::npos)
        return std::nullopt;
    auto const dash = value.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    auto const first_text = trim_blanks(value.substr(0, dash));
    auto const last_text = trim_blanks(value.substr(dash + 1));
    auto const first = parse_number(first_text);
    auto const last = parse_number(last_text);
    // For an empty file the last index is 0; every start is then at or past the size and the
    // caller answers 416.
    std::uint64_t const last_index = size == 0 ? 0 : size - 1;

    // Both ends given: the end is clipped to the file, e.g. "bytes=990-5000" on 1000 bytes gives
    // 990-999; last below first falls through to nothing.
    if (first && last && *last >= *first)
        return ByteRange{*first, std::min(*last, last_index)};
    // Open range: at most OPEN_RANGE_CAP bytes, e.g. "bytes=0-" on 20 MiB gives 0-8388607.
    if (first && last_text.empty()) {
        // Saturates instead of wrapping for starts near the top of the 64-bit range.
        std::uint64_t const cap_end =
            *first > UINT64_MAX - (OPEN_RANGE_CAP - 1) ? UINT64_MAX : *first + (OPEN_RANGE_CAP - 1);
        return ByteRange{*first, std::min(last_index, cap_end)};
    }
    // Suffix: the last N bytes, or the whole file when N exceeds it; "bytes=-100" on 1000 gives
    // 900-999, and "bytes=-0" is ignored.
    if (first_text.empty() && last && *last > 0)
        return ByteRange{*last > size ? 0 : size - *last, last_index};
    return std::nullopt;
}

shell::SchemeResponse file_response(std::filesystem::path const& path, std::string_view content_type,
                                    std::optional<std::string_view> range) {
    auto file = open_regular(path);
    if (!file)
        return not_found_response();
    if (file->error != 0)
        return unreadable_file_response(file->error);
    shell::SchemeResponse response{200,
                                   {{"Content-Type", std::string(content_type)},
                                    {"Cache-Control", "no-cache"},
                                    {"Accept-Ranges", "bytes"}},
                                   std::string()};

    // Any ignored value falls back to the whole file with 200.
    auto const chosen = range ? parse_byte_range(*range, file->size) : std::nullopt;
    if (chosen) {
        if (chosen->start >= file->size) {
            response.status = 416;
            response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(file->size));
            return response;
        }
        // Both ends are inclusive, so "bytes=0-99" asks for 100 bytes.
        auto body = body_of(*file, chosen->start, chosen->end - chosen->start + 1, false);
        // A read that ends early, as when the file shrank, is answered 404 instead of with a short
        // body.
        if (!body)
            return not_found_response();
        response.status = 206;
        response.headers.emplace_back("Content-Range", "bytes " + std::to_string(chosen->start) + "-" +
                                                           std::to_string(chosen->end) + "/" +
                                                           std::to_string(file->size));
        response.body = std::move(*body);
        return response;
    }
    auto body = body_of(*file, 0, file->size, true);
    if (!body)
        return not_found_response();
    response.body = std::move(*body);
    return response;
}

std::optional<shell::SchemeResponse::Body> whole_file_body(std::filesystem::path const& path) {
    auto file = open_regular(path);
    // An absent file and one that can't be opened are treated alike here.
    if (!file || file->error != 0)
        return std::nullopt;
    return body_of(*file, 0, file->size, true);
}

} // namespace quorvel::site
