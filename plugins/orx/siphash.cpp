/*
 * Computes 64-bit SipHash with a chosen number of compression and finalisation rounds: the message
 * is read as little-endian 64-bit words, each mixed into a four-word state, and a final word
 * carries the tail bytes and the length.
 */
#include "plugins/orx/siphash.hpp"

#include <bit>

namespace quorvel::orx {

namespace {

// The four 64-bit state words that every round mixes together.
struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
    // Mixes one message word in: it enters v3 before the rounds and v0 after them.
    void compress(std::uint64_t m, int rounds) {
        v3 ^= m;
        for (int i = 0; i < rounds; ++i)
            round();
        v0 ^= m;
    }
};

// Reads `count` bytes from `at` as a little-endian word; fewer than 8 bytes leave the high bytes
// zero.
std::uint64_t load_le(std::string_view bytes, std::size_t at, std::size_t count) {
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < count; ++i)
        m |= std::uint64_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return m;
}

} // namespace

std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                      std::string_view bytes) {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    std::size_t const whole = bytes.size() / 8 * 8;
    for (std::size_t at = 0; at < whole; at += 8)
        s.compress(load_le(bytes, at, 8), c_rounds);
    // The last word holds the 0 to 7 bytes left over and the length's low byte in its top byte;
    // for 15 bytes, whole is 8 and the word holds 7 bytes plus 15 << 56.
    std::uint64_t const last =
        (std::uint64_t(bytes.size() & 0xFF) << 56) | load_le(bytes, whole, bytes.size() - whole);
    s.compress(last, c_rounds);
    s.v2 ^= 0xFF;
    for (int i = 0; i < d_rounds; ++i)
        s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

} // namespace quorvel::orx
