#pragma once

// Checks minisign signatures with libsodium: the key id, the Ed25519 signature of the data (prehashed with
// BLAKE2b-512 for "ED" signatures, the data itself for legacy "Ed" ones) and the global signature that binds
// the trusted comment to it. Pure functions; any thread.

#include "base/result.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace quorvel::platform {

struct MinisignKey {
    std::array<std::uint8_t, 8> id{};
    std::array<std::uint8_t, 32> key{};

    // Reads a public key given as the base64 text of a whole minisign public-key file (its untrusted comment
    // line, then its key line), the form the configuration holds.
    static Result<MinisignKey> parse(std::string_view encoded_file);
    // Reads the contents of a public-key file as they are.
    static Result<MinisignKey> parse_file(std::string_view file);
};

// Checks `signature` over `data`. The signature is a minisign signature file, as it is or as the base64 text
// of the whole file (the form release descriptions carry). Fails with a sentence naming what is wrong.
Result<void> verify_minisign(MinisignKey const& key, std::string_view data, std::string_view signature);

// The same check over the whole contents of the open file `fd`, read from its start without moving its
// offset. An "ED" signature's file is hashed piece by piece, never held in memory; a legacy "Ed" one is
// mapped, since its signature covers the bytes themselves. Blocks for as long as the file takes to read.
Result<void> verify_minisign_file(MinisignKey const& key, int fd, std::string_view signature);

} // namespace quorvel::platform
