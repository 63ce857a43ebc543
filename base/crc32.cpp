#include "base/crc32.hpp"

#include <zlib.h>

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorvel {

namespace {

std::uint32_t table_crc32(std::uint32_t crc, char const* bytes, std::size_t length) {
    // zlib counts lengths in uInt: very large runs go in parts.
    while (length > 0) {
        std::size_t const piece = std::min<std::size_t>(length, 1u << 30);
        crc = static_cast<std::uint32_t>(
            ::crc32(crc, reinterpret_cast<Bytef const*>(bytes), static_cast<uInt>(piece)));
        bytes += piece;
        length -= piece;
    }
    return crc;
}

#if defined(__x86_64__)

// One lane of 128 bits moved on by the distance `k` holds (its two halves multiplied apart), plus `next`.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i lane, __m128i k, __m128i next) {
    return _mm_xor_si128(
        _mm_xor_si128(_mm_clmulepi64_si128(lane, k, 0x11), _mm_clmulepi64_si128(lane, k, 0x00)), next);
}

// Folding with carry-less multiplication: four 128-bit lanes take 64 bytes a turn, each lane multiplied by
// x^(4*128) (as two 64-bit halves) modulo the polynomial and the next 64 bytes added; then the lanes fold
// into one, the last whole 16-byte blocks follow, and a Barrett reduction gives the 32-bit remainder. All in
// the bit-reflected domain. `crc` is the register as it stands (not inverted); `length` is a multiple of 16
// and at least 64.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t folded_crc32(std::uint32_t crc, char const* bytes,
                                                                    std::size_t length) {
    alignas(16) static constexpr std::uint64_t K1K2[] = {0x0154442bd4, 0x01c6e41596};
    alignas(16) static constexpr std::uint64_t K3K4[] = {0x01751997d0, 0x00ccaa009e};
    alignas(16) static constexpr std::uint64_t K5K0[] = {0x0163cd6124, 0x0000000000};
    alignas(16) static constexpr std::uint64_t POLY[] = {0x01db710641, 0x01f7011641};
    auto const load = [](char const* at) { return _mm_loadu_si128(reinterpret_cast<__m128i const*>(at)); };

    __m128i x1 = _mm_xor_si128(load(bytes), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = load(bytes + 16);
    __m128i x3 = load(bytes + 32);
    __m128i x4 = load(bytes + 48);
    bytes += 64;
    length -= 64;
    __m128i k = _mm_load_si128(reinterpret_cast<__m128i const*>(K1K2));
    for (; length >= 64; bytes += 64, length -= 64) {
        x1 = fold(x1, k, load(bytes));
        x2 = fold(x2, k, load(bytes + 16));
        x3 = fold(x3, k, load(bytes + 32));
        x4 = fold(x4, k, load(bytes + 48));
    }
    k = _mm_load_si128(reinterpret_cast<__m128i const*>(K3K4));
    x1 = fold(x1, k, x2);
    x1 = fold(x1, k, x3);
    x1 = fold(x1, k, x4);
    for (; length >= 16; bytes += 16, length -= 16)
        x1 = fold(x1, k, load(bytes));

    // 128 bits to 64.
    __m128i const low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    __m128i x = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k, 0x10));
    k = _mm_loadl_epi64(reinterpret_cast<__m128i const*>(K5K0));
    x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), k, 0x00), _mm_srli_si128(x, 4));
    // Barrett reduction to 32 bits.
    k = _mm_load_si128(reinterpret_cast<__m128i const*>(POLY));
    __m128i t = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), k, 0x10), low32);
    t = _mm_clmulepi64_si128(t, k, 0x00);
    return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}

bool can_fold() {
    static bool const supported = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return supported;
}

#endif

} // namespace

std::uint32_t crc32_update(std::uint32_t crc, std::string_view bytes) {
    char const* at = bytes.data();
    std::size_t length = bytes.size();
#if defined(__x86_64__)
    if (length >= 64 && can_fold()) {
        std::size_t const whole = length & ~std::size_t(15);
        crc = ~folded_crc32(~crc, at, whole);
        at += whole;
        length -= whole;
    }
#endif
    return table_crc32(crc, at, length);
}

} // namespace quorvel
