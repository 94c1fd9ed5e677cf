/*
 * Turns the 32-byte digest from the platform's finish() into 64 lower-case hex characters, high
 * nibble first; sha256_hex hashes one buffer with a single update.
 */
#include "firmware/sha256.hpp"

namespace vl::firmware {

std::string Sha256::hex_digest() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (std::uint8_t byte : finish()) {
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes);
    return digest.hex_digest();
}

}  // namespace vl::firmware
