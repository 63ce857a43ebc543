/*
 * Wraps OpenSSL's EVP digest interface as an incremental SHA-256 and exposes the system random
 * source. Sha256 owns one EVP context through Impl: update feeds bytes into it, and finish reads
 * the digest and then initialises the context again, so the same object can hash a new message.
 * Every OpenSSL failure, including a failed context allocation, aborts through QV_CHECK instead of
 * returning an error.
 */
#include "base/hash.hpp"

#include "base/result.hpp"
#include "base/text.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace quorvel {

struct Sha256::Impl {
    EVP_MD_CTX* ctx = nullptr;
    Impl() {
        ctx = EVP_MD_CTX_new();
        QV_CHECK(ctx != nullptr);
        QV_CHECK(EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1);
    }
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : m_impl(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<std::uint8_t const> bytes) {
    QV_CHECK(EVP_DigestUpdate(m_impl->ctx, bytes.data(), bytes.size()) == 1);
}

void Sha256::update(std::string_view bytes) {
    QV_CHECK(EVP_DigestUpdate(m_impl->ctx, bytes.data(), bytes.size()) == 1);
}

Sha256Digest Sha256::finish() {
    Sha256Digest out{};
    unsigned int len = 0;
    QV_CHECK(EVP_DigestFinal_ex(m_impl->ctx, out.data(), &len) == 1 && len == out.size());
    // Initialising the context again here is what lets one hasher be reused after finish, as the
    // header promises.
    QV_CHECK(EVP_DigestInit_ex(m_impl->ctx, EVP_sha256(), nullptr) == 1);
    return out;
}

Sha256Digest sha256(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finish();
}

std::string to_hex(Sha256Digest const& digest) { return hex_encode(digest); }

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

void random_bytes(std::span<std::uint8_t> out) {
    QV_CHECK(RAND_bytes(out.data(), static_cast<int>(out.size())) == 1);
}

} // namespace quorvel
