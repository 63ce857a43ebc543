#include "platform/minisign.hpp"

#include "platform/test_signing_key.hpp"

#include <gtest/gtest.h>

namespace quorvel::platform {
namespace {

using testing::SignatureFormat;
using testing::TestSigningKey;

MinisignKey parse_key(TestSigningKey const& signer) {
    auto key = MinisignKey::parse(signer.public_key());
    EXPECT_TRUE(key) << key.error().message();
    return key.value_or(MinisignKey{});
}

// The file with its line that starts with `prefix` (not the first line) replaced.
std::string with_line(std::string file, std::string const& prefix, std::string_view line) {
    auto const at = file.find("\n" + prefix) + 1;
    auto const end = file.find('\n', at);
    return file.replace(at, end - at, line);
}

TEST(Minisign, AcceptsWhatTheToolSigns) {
    TestSigningKey const signer;
    auto const key = parse_key(signer);
    std::string const binary("\0\x01\xff package \r\n", 14);
    for (auto const format : {SignatureFormat::Prehashed, SignatureFormat::Legacy}) {
        for (std::string_view const data : {std::string_view(binary), std::string_view()}) {
            SCOPED_TRACE(std::string(format == SignatureFormat::Legacy ? "legacy " : "prehashed ") +
                         std::to_string(data.size()) + " bytes");
            auto const file = signer.signature_file(data, format);
            EXPECT_TRUE(verify_minisign(key, data, file));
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

TEST(Minisign, ReadsOnlyPublicKeys) {
    TestSigningKey const signer;
    std::string const good = signer.public_key();
    for (std::string const& text :
         {std::string(), std::string("!!!!"), good.substr(0, good.size() - 4),
          testing::base64("untrusted comment: x\nRWQ=\n"), testing::base64(signer.signature_file("x"))}) {
        SCOPED_TRACE(text);
        auto const key = MinisignKey::parse(text);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().message(), "The public key is not a minisign public key.");
    }
}

} // namespace
} // namespace quorvel::platform
