#pragma once

// SHA-256 and random bytes from the operating system (OpenSSL libcrypto). Any thread.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quorvel {

using Sha256Digest = std::array<std::uint8_t, 32>;

// An incremental SHA-256. Not shared between threads while in use.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(std::span<std::uint8_t const> bytes);
    void update(std::string_view bytes);
    Sha256Digest finish(); // the hasher starts over afterwards

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

Sha256Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
std::string to_hex(Sha256Digest const& digest);

// Fills `out` from the system's random source; aborts if it can't (there is no safe fallback).
void random_bytes(std::span<std::uint8_t> out);

} // namespace quorvel
