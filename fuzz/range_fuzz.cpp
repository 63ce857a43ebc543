// The Range header and the file answer built on it: the range chosen lies inside the file, and the answer's
// status, Content-Range and body agree with each other and with the file's bytes.
//
// Input: two bytes that choose the file's size (small files are read, files past the small-file limit are
// streamed from disk), eight bytes of a size for the header reader alone, then the header value.

#include "apps/desktop/site/responses.hpp"
#include "fuzz/fuzz_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>

using namespace quorvel;

namespace {

char file_byte(std::uint64_t at) {
    return static_cast<char>(at % 251);
}

std::uint64_t number(std::string_view text) {
    std::uint64_t value = 0;
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        fuzz::broken("Content-Range holds decimal numbers", __FILE__, __LINE__);
    return value;
}

void check_range(std::optional<site::ByteRange> const& range, std::uint64_t size) {
    if (!range || range->start >= size)
        return;
    QV_FUZZ_CHECK(range->start <= range->end);
    QV_FUZZ_CHECK(range->end < size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto input = fuzz::as_text(data, size);
    unsigned const a = fuzz::take_byte(input), b = fuzz::take_byte(input);
    std::uint64_t any_size = 0;
    for (int i = 0; i < 8; ++i)
        any_size = (any_size << 8) | fuzz::take_byte(input);
    auto const value = input;

    check_range(site::parse_byte_range(value, any_size), any_size);
    check_range(site::parse_byte_range(value, UINT64_MAX), UINT64_MAX);

    // Files of up to 4 KiB hold a known pattern; a large one is sparse (its bytes are zeros there).
    bool const large = a & 0x80;
    std::uint64_t const file_size =
        large ? site::SMALL_FILE_LIMIT + 1 + ((a & 0x7F) << 8 | b) * 97 : ((a << 8 | b) % 4097);
    auto const& dir = fuzz::fresh_scratch();
    auto const path = dir / "asset.bin";
    {
        int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        QV_FUZZ_CHECK(fd >= 0);
        if (large) {
            QV_FUZZ_CHECK(::ftruncate(fd, off_t(file_size)) == 0);
        } else {
            std::string bytes(file_size, '\0');
            for (std::uint64_t i = 0; i < file_size; ++i)
                bytes[i] = file_byte(i);
            QV_FUZZ_CHECK(::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()));
        }
        ::close(fd);
    }
    auto expected = [&](std::uint64_t at) { return large ? '\0' : file_byte(at); };

    std::optional<std::string_view> range;
    if (site::is_usable_range_value(value))
        range = value;
    auto const response = site::file_response(path, "application/octet-stream", range);
    QV_FUZZ_CHECK(response.header("Accept-Ranges") == "bytes");

    std::uint64_t start = 0, length = file_size;
    if (response.status == 416) {
        QV_FUZZ_CHECK(range.has_value());
        QV_FUZZ_CHECK(response.header("Content-Range") == "bytes */" + std::to_string(file_size));
        auto const chosen = site::parse_byte_range(*range, file_size);
        QV_FUZZ_CHECK(chosen && chosen->start >= file_size);
        return 0;
    }
    if (response.status == 206) {
        QV_FUZZ_CHECK(range.has_value());
        auto const content_range = response.header("Content-Range");
        QV_FUZZ_CHECK(content_range && content_range->starts_with("bytes "));
        std::string_view text(*content_range);
        text.remove_prefix(6);
        auto const dash = text.find('-'), slash = text.find('/');
        QV_FUZZ_CHECK(dash != std::string_view::npos && slash != std::string_view::npos && dash < slash);
        start = number(text.substr(0, dash));
        auto const last = number(text.substr(dash + 1, slash - dash - 1));
        QV_FUZZ_CHECK(number(text.substr(slash + 1)) == file_size);
        QV_FUZZ_CHECK(start <= last && last < file_size);
        length = last - start + 1;
    } else {
        QV_FUZZ_CHECK(response.status == 200);
        QV_FUZZ_CHECK(!response.header("Content-Range"));
    }

    if (auto const* bytes = std::get_if<std::string>(&response.body)) {
        QV_FUZZ_CHECK(bytes->size() == length);
        for (std::uint64_t i = 0; i < length; i += 1 + length / 64)
            QV_FUZZ_CHECK((*bytes)[i] == expected(start + i));
    } else {
        auto const& part = std::get<shell::FileRange>(response.body);
        QV_FUZZ_CHECK(part.offset == start && part.length == length);
        QV_FUZZ_CHECK(part.offset <= file_size && part.length <= file_size - part.offset);
    }
    return 0;
}
