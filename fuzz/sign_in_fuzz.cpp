// The sign-in listener's reading of what arrives on its loopback connection: only a "GET /signed-in" request
// line gives parameters, names are taken as they stand, and values are valid UTF-8.

#include "apps/desktop/site/sign_in.hpp"
#include "base/text.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const text = fuzz::as_text(data, size);
    auto const callback = site::parse_sign_in_callback(text);
    if (!callback)
        return 0;
    auto const line = text.substr(0, text.find('\n'));
    QV_FUZZ_CHECK(line.starts_with("GET /signed-in"));
    QV_FUZZ_CHECK(line.size() == 14 || line[14] == '?' || line[14] == ' ' || line[14] == '\r');
    auto const target = line.substr(4, line.find(' ', 4) == std::string_view::npos ? std::string_view::npos
                                                                                   : line.find(' ', 4) - 4);
    for (auto const& [name, value] : *callback) {
        QV_FUZZ_CHECK(name.find_first_of("&=") == std::string::npos);
        QV_FUZZ_CHECK(target.find(name + "=") != std::string_view::npos);
        QV_FUZZ_CHECK(is_valid_utf8(value));
    }
    return 0;
}
