/*
 * Verifies minisign signatures and reads minisign public keys with libsodium. Input is trimmed and
 * base64-decoded where needed, split into lines and checked against the fixed layout of comment
 * lines and base64 lines. parse_signature matches the key id before any cryptography is done.
 * check_signed then verifies the data signature, followed by the global signature over the
 * signature bytes and the trusted comment. verify_minisign works on bytes in memory, while
 * verify_minisign_file either maps the file (legacy) or streams it through BLAKE2b in 1 MiB pieces
 * with pread (prehashed).
 */
#include "platform/minisign.hpp"

#include "base/files.hpp"

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::platform {

namespace {

// Only the prefix of each comment line is checked; the untrusted comment's text is ignored, while
// the trusted comment's text after its prefix is kept and verified.
constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";

// Idempotent and safe from several threads at once (1 means it had already run).
void init_sodium() {
    QV_CHECK(sodium_init() >= 0);
}

// Only these four ASCII characters are stripped, and only at the ends; whitespace inside the
// base64, such as a line break, is left and makes decoding fail.
std::string_view trim_ascii_space(std::string_view text) {
    auto const space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

// Standard base64 with padding, as minisign writes it; the whole text must decode.
std::optional<std::string> decode_base64(std::string_view text) {
    // Room for every full four-character quantum plus three bytes more: 44 characters give 33 + 3
    // = 36 bytes, and the resize below shrinks it to the decoded length.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    char const* end = nullptr;
    // The end-pointer check refuses text with anything after the decodable part, since decoding
    // can stop early at a character it doesn't accept.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

// The lines of a small text file, without their "\n" or "\r\n" ends.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto const end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    // Trailing empty lines are dropped, so "a\r\nb\n\n" gives {"a", "b"}; empty text gives no
    // lines at all.
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

// The signature must be 64 bytes; callers pass only `bytes` or `global`, whose sizes
// parse_signature has checked.
bool verify_detached(std::string_view signature, std::string_view message, MinisignKey const& key) {
    return crypto_sign_verify_detached(reinterpret_cast<unsigned char const*>(signature.data()),
                                       reinterpret_cast<unsigned char const*>(message.data()), message.size(),
                                       key.key.data()) == 0;
}

} // namespace

Result<MinisignKey> MinisignKey::parse(std::string_view encoded_file) {
    // A decoding failure gets the same sentence as a malformed key, so callers can't tell the two
    // apart.
    auto const file = decode_base64(trim_ascii_space(encoded_file));
    if (!file)
        return fail("The public key is not a minisign public key.");
    return parse_file(*file);
}

Result<MinisignKey> MinisignKey::parse_file(std::string_view file) {
    auto const lines = lines_of(file);
    std::optional<std::string> raw;
    // Exactly two lines, the first an untrusted comment; any other layout leaves `raw` empty and
    // falls into the single failure below.
    if (lines.size() == 2 && lines[0].starts_with(UNTRUSTED_PREFIX))
        raw = decode_base64(lines[1]);
    // Signature algorithm "Ed", the key id, then the Ed25519 public key.
    if (!raw || raw->size() != 2 + 8 + 32 || raw->compare(0, 2, "Ed") != 0)
        return fail("The public key is not a minisign public key.");
    MinisignKey key;
    // Of the 42 bytes checked above, bytes 2 to 9 are the key id and 10 to 41 the public key.
    std::memcpy(key.id.data(), raw->data() + 2, key.id.size());
    std::memcpy(key.key.data(), raw->data() + 10, key.key.size());
    return key;
}

namespace {

// A signature file, read and matched against the key; what it signs is checked afterwards.
struct ParsedSignature {
    bool prehashed = false;
    std::string bytes;           // the 64-byte signature of the data (or of its hash)
    std::string global;          // the 64-byte signature of `bytes` and the trusted comment
    std::string trusted_comment; // without its prefix
};

Result<ParsedSignature> parse_signature(MinisignKey const& key, std::string_view signature) {
    init_sodium();
    std::string file;
    // Text that starts with the untrusted comment prefix is taken as the file itself; anything
    // else must be base64 of the whole file, after trimming.
    if (signature.starts_with(UNTRUSTED_PREFIX)) {
        file = signature;
    } else if (auto decoded = decode_base64(trim_ascii_space(signature))) {
        file = std::move(*decoded);
    } else {
        return fail("The signature is not a minisign signature.");
    }

    auto const lines = lines_of(file);
    std::optional<std::string> sig;
    std::optional<std::string> global;
    if (lines.size() == 4 && lines[0].starts_with(UNTRUSTED_PREFIX) && lines[2].starts_with(TRUSTED_PREFIX)) {
        sig = decode_base64(lines[1]);
        global = decode_base64(lines[3]);
    }
    // The algorithm ("ED" prehashed, "Ed" legacy), the key id, then the 64-byte signature.
    if (!sig || !global || sig->size() != 2 + 8 + 64 || global->size() != 64 ||
        (sig->compare(0, 2, "ED") != 0 && sig->compare(0, 2, "Ed") != 0))
        return fail("The signature is not a minisign signature.");
    // The id is compared before any signature check, so a signature by another key is reported as
    // such; a key that only shares the id still fails in check_signed.
    if (!std::equal(key.id.begin(), key.id.end(), reinterpret_cast<unsigned char const*>(sig->data()) + 2))
        return fail("The signature was made with another key.");
    ParsedSignature parsed;
    parsed.prehashed = sig->compare(0, 2, "ED") == 0;
    // Drops the 2-byte algorithm and the 8-byte id, leaving the 64 signature bytes.
    parsed.bytes = sig->substr(10);
    parsed.global = std::move(*global);
    parsed.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
    return parsed;
}

// `message` is the data for a legacy signature, its BLAKE2b-512 hash for a prehashed one.
Result<void> check_signed(MinisignKey const& key, ParsedSignature const& sig, std::string_view message) {
    // The data signature is checked first, so changed data is reported as a mismatch even when the
    // trusted comment was changed too.
    if (!verify_detached(sig.bytes, message, key))
        return fail("The signature does not match the file.");
    // The global signature covers the 64 signature bytes followed by the trusted comment without
    // its prefix, which binds the comment to this one signature.
    std::string bound = sig.bytes;
    bound.append(sig.trusted_comment);
    if (!verify_detached(sig.global, bound, key))
        return fail("The signature's trusted comment does not verify.");
    return {};
}

// The view borrows the hash's storage, so it is valid only while the array lives; both callers
// pass it straight into check_signed.
std::string_view as_text(std::array<unsigned char, crypto_generichash_BYTES_MAX> const& hash) {
    return std::string_view(reinterpret_cast<char const*>(hash.data()), hash.size());
}

Unexpected<UserError> unreadable(int err) {
    return unexpected(UserError("The downloaded file can't be read").because(errno_text(err)));
}

} // namespace

Result<void> verify_minisign(MinisignKey const& key, std::string_view data, std::string_view signature) {
    QV_ASSIGN_OR_RETURN(auto const sig, parse_signature(key, signature));
    // A legacy signature covers the data itself; a prehashed one covers its unkeyed BLAKE2b hash
    // at the largest output size.
    if (!sig.prehashed)
        return check_signed(key, sig, data);
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<unsigned char const*>(data.data()),
                       data.size(), nullptr, 0);
    return check_signed(key, sig, as_text(hash));
}

Result<void> verify_minisign_file(MinisignKey const& key, int fd, std::string_view signature) {
    // The signature is parsed before the file is touched, so a malformed signature fails without
    // any read.
    QV_ASSIGN_OR_RETURN(auto const sig, parse_signature(key, signature));
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return unreadable(errno);
    auto const size = static_cast<std::uint64_t>(st.st_size);

    if (!sig.prehashed) {
        // mmap refuses a length of zero, so an empty file is checked as empty bytes without
        // mapping it.
        if (size == 0)
            return check_signed(key, sig, {});
        void* const mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped == MAP_FAILED)
            return unreadable(errno);
        // The result is taken before the mapping is released, and the release happens whichever
        // way the check went.
        auto checked = check_signed(key, sig, std::string_view(static_cast<char const*>(mapped), size));
        ::munmap(mapped, size);
        return checked;
    }

    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    // pread reads at explicit offsets, so the descriptor's own offset never moves.
    std::vector<unsigned char> buffer(1 << 20);
    std::uint64_t offset = 0;
    while (offset < size) {
        ssize_t const n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        // A read interrupted before any data arrived is retried at the same offset.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return unreadable(errno);
        if (n == 0)
            break; // the file shrank: what is there is what gets checked
        crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(n));
        // A short read only advances by what it got; the loop ends at the size fstat reported, so
        // bytes appended after that call are not hashed.
        offset += static_cast<std::uint64_t>(n);
    }
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash_final(&state, hash.data(), hash.size());
    return check_signed(key, sig, as_text(hash));
}

} // namespace quorvel::platform
