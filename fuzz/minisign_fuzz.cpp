// The minisign readers: the public key (as a file and as the configuration's base64 of one) and signatures.
// The two key forms read alike, and a signature that verifies holds for those exact bytes only, in either of
// its two forms.
//
// Input: a public-key file, a NUL, the signed data, a NUL, then a signature file.

#include "fuzz/fuzz_support.hpp"
#include "platform/minisign.hpp"

using namespace quorvel;

namespace {

std::string base64(std::string_view bytes) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return unsigned(static_cast<unsigned char>(bytes[k])); };
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned const n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        for (int shift : {18, 12, 6, 0})
            out.push_back(ALPHABET[(n >> shift) & 63]);
    }
    if (bytes.size() - i == 1) {
        unsigned const n = at(i) << 16;
        out += {ALPHABET[(n >> 18) & 63], ALPHABET[(n >> 12) & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        unsigned const n = at(i) << 16 | at(i + 1) << 8;
        out += {ALPHABET[(n >> 18) & 63], ALPHABET[(n >> 12) & 63], ALPHABET[(n >> 6) & 63], '='};
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const [key_text, rest] = fuzz::split_at_nul(fuzz::as_text(data, size));
    auto const [signed_data, signature] = fuzz::split_at_nul(rest);

    auto const key = platform::MinisignKey::parse_file(key_text);
    auto const encoded = platform::MinisignKey::parse(base64(key_text));
    QV_FUZZ_CHECK(key.has_value() == encoded.has_value());
    if (!key) {
        QV_FUZZ_CHECK(!key.error().message().empty());
        return 0;
    }
    QV_FUZZ_CHECK(key->id == encoded->id && key->key == encoded->key);

    auto const verified = platform::verify_minisign(*key, signed_data, signature);
    if (!verified) {
        QV_FUZZ_CHECK(!verified.error().message().empty());
        return 0;
    }
    QV_FUZZ_CHECK(platform::verify_minisign(*key, signed_data, base64(signature)).has_value());
    std::string changed(signed_data);
    changed.push_back('\n');
    QV_FUZZ_CHECK(!platform::verify_minisign(*key, changed, signature));
    if (!signed_data.empty()) {
        changed = std::string(signed_data);
        changed[changed.size() / 2] ^= 1;
        QV_FUZZ_CHECK(!platform::verify_minisign(*key, changed, signature));
    }
    return 0;
}
