/*
 * Tests the minisign checks against signatures made by a test signing key, in both the prehashed
 * and legacy formats. One test accepts binary and empty data, with the signature given as file
 * text and as base64, and reads the public key in both its forms. Another runs a table of broken
 * inputs, each of which must fail with its exact sentence. A third compares the file check with
 * the in-memory check over large and empty files and requires the file offset to stay where it
 * was. The last feeds the key parser inputs it must all refuse.
 */
#include "platform/minisign.hpp"

#include "platform/test_signing_key.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

namespace quorvel::platform {
namespace {

using testing::SignatureFormat;
using testing::TestSigningKey;

// A parse failure is recorded by the expectation and a zeroed key comes back, so the test goes on
// and fails in its own checks instead of stopping here.
MinisignKey parse_key(TestSigningKey const& signer) {
    auto key = MinisignKey::parse(signer.public_key());
    EXPECT_TRUE(key) << key.error().message();
    return key.value_or(MinisignKey{});
}

// The file with its line that starts with `prefix` (not the first line) replaced.
std::string with_line(std::string file, std::string const& prefix, std::string_view line) {
    // The search includes the newline before the prefix so the first line is never matched; the
    // replaced span runs up to, but not including, that line's newline.
    auto const at = file.find("\n" + prefix) + 1;
    auto const end = file.find('\n', at);
    return file.replace(at, end - at, line);
}

TEST(Minisign, AcceptsWhatTheToolSigns) {
    TestSigningKey const signer;
    auto const key = parse_key(signer);
    // Fourteen bytes with a NUL, a 0xff byte and a CR LF pair, so the data is checked as bytes
    // rather than text; the explicit length keeps the NUL.
    std::string const binary("\0\x01\xff package \r\n", 14);
    for (auto const format : {SignatureFormat::Prehashed, SignatureFormat::Legacy}) {
        for (std::string_view const data : {std::string_view(binary), std::string_view()}) {
            SCOPED_TRACE(std::string(format == SignatureFormat::Legacy ? "legacy " : "prehashed ") +
                         std::to_string(data.size()) + " bytes");
            auto const file = signer.signature_file(data, format);
            EXPECT_TRUE(verify_minisign(key, data, file));
            // The same signature wrapped as base64 of the whole file must verify just as the plain
            // text does.
            EXPECT_TRUE(verify_minisign(key, data, testing::base64(file)));
        }
    }
    // The public key as its file holds it reads the same.
    auto const from_file = MinisignKey::parse_file(signer.public_key_file());
    ASSERT_TRUE(from_file);
    EXPECT_EQ(from_file->id, key.id);
    EXPECT_EQ(from_file->key, key.key);
}

TEST(Minisign, RefusesWhatDoesNotHold) {
    TestSigningKey const signer;
    TestSigningKey const other;
    auto const key = parse_key(signer);
    std::string const data = "the package";
    std::string const file = signer.signature_file(data);

    // Another key that claims our key's id: the id matches, the signature can't.
    MinisignKey impostor = parse_key(other);
    impostor.id = key.id;

    struct Case {
        std::string_view name;
        MinisignKey key;
        std::string data;
        std::string signature;
        std::string_view error;
    };
    // Each case stops at a different check. "longer data" adds only a newline. "impostor key"
    // passes the id match and fails the Ed25519 check. "two lines only" keeps the untrusted
    // comment and the signature line, failing the four-line layout. The two-line public key fails
    // that layout too.
    Case const CASES[] = {
        {"changed data", key, "the packagE", file, "The signature does not match the file."},
        {"longer data", key, data + "\n", file, "The signature does not match the file."},
        {"other key", key, data, other.signature_file(data), "The signature was made with another key."},
        {"impostor key", impostor, data, file, "The signature does not match the file."},
        {"changed trusted comment", key, data, with_line(file, "trusted comment: ", "trusted comment: other"),
         "The signature's trusted comment does not verify."},
        {"empty", key, data, "", "The signature is not a minisign signature."},
        {"not base64", key, data, "not a signature!", "The signature is not a minisign signature."},
        {"two lines only", key, data, file.substr(0, file.find("\ntrusted comment: ") + 1),
         "The signature is not a minisign signature."},
        {"a public key", key, data, signer.public_key_file(), "The signature is not a minisign signature."},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        auto const verified = verify_minisign(c.key, c.data, c.signature);
        ASSERT_FALSE(verified);
        EXPECT_EQ(verified.error().message(), c.error);
    }
}

// A file that holds `data`, its offset left at the end as a writer leaves it.
int file_holding(std::string_view data) {
    // An anonymous memory file, which fstat, mmap and pread handle as they would a downloaded
    // file.
    int const fd = ::memfd_create("package", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    return fd;
}

TEST(Minisign, ChecksAFileAsItChecksTheSameBytesInMemory) {
    TestSigningKey const signer;
    auto const key = parse_key(signer);
    // Larger than one piece of the file reader, and not a multiple of it.
    std::string large(3 * 1024 * 1024 + 5, '\0');
    // Each byte depends on its position, so a piece that is skipped, read twice or read out of
    // order changes the hash.
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i * 7 + i / 251);
    std::string changed = large;
    // The flipped bit lies at the start of the third 1 MiB piece, so a reader that stopped after
    // the first piece would miss it.
    changed[2 * 1024 * 1024] ^= 1;
    struct Case {
        std::string_view name;
        SignatureFormat format;
        std::string signed_data;
        std::string file_data;
        std::string_view error; // empty: it holds
    };
    Case const CASES[] = {
        {"prehashed, large", SignatureFormat::Prehashed, large, large, ""},
        {"prehashed, empty", SignatureFormat::Prehashed, "", "", ""},
        {"prehashed, one bit changed", SignatureFormat::Prehashed, large, changed,
         "The signature does not match the file."},
        {"prehashed, one byte more", SignatureFormat::Prehashed, large, large + "x",
         "The signature does not match the file."},
        {"legacy, large", SignatureFormat::Legacy, large, large, ""},
        {"legacy, empty", SignatureFormat::Legacy, "", "", ""},
        {"legacy, one bit changed", SignatureFormat::Legacy, large, changed,
         "The signature does not match the file."},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        auto const signature = signer.signature(c.signed_data, c.format);
        int const fd = file_holding(c.file_data);
        // The writer left the offset at the end; the file check must leave it exactly there.
        off_t const offset = ::lseek(fd, 0, SEEK_CUR);
        auto const verified = verify_minisign_file(key, fd, signature);
        EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), offset);
        ::close(fd);
        if (c.error.empty()) {
            EXPECT_TRUE(verified) << verified.error().message();
        } else {
            ASSERT_FALSE(verified);
            EXPECT_EQ(verified.error().message(), c.error);
        }
        // The in-memory check over the same bytes must reach the same verdict as the file check in
        // every case.
        EXPECT_EQ(static_cast<bool>(verify_minisign(key, c.file_data, signature)), c.error.empty());
    }
}

TEST(Minisign, ReadsOnlyPublicKeys) {
    TestSigningKey const signer;
    std::string const file = signer.public_key_file();
    // The key line one base64 quantum short: three bytes of the key missing.
    std::string const short_key = testing::base64(file.substr(0, file.find_last_not_of("\r\n") + 1 - 4));
    // Empty text, text that isn't base64, a short key, a two-line file whose key line is far too
    // short, and a four-line signature file must all give the same sentence.
    for (std::string const& text :
         {std::string(), std::string("!!!!"), short_key,
          testing::base64("untrusted comment: x\nRWQ=\n"), testing::base64(signer.signature_file("x"))}) {
        SCOPED_TRACE(text);
        auto const key = MinisignKey::parse(text);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().message(), "The public key is not a minisign public key.");
    }
}

} // namespace
} // namespace quorvel::platform
