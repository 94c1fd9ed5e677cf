#pragma once
// Verification of minisign signatures (Ed25519, plain or over a BLAKE2b-512 pre-hash).
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vl::shell {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// `text` is a public-key file (comment line, key line) or its key line alone.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);

// Checks the signature file `signature` over the bytes of the open file `fd`, read from its
// start, and answers the signature's trusted comment, which the key vouches for too. The
// pre-hashed form is read in pieces; the legacy form holds the whole file in memory.
std::expected<std::string, std::string> verify_minisign(const MinisignPublicKey& key, int fd,
                                                        std::string_view signature);

}  // namespace vl::shell
