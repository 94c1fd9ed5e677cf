#pragma once
// Streaming SHA-256 written as 64 lower-case hexadecimal characters.
#include <sodium/crypto_hash_sha256.h>

#include <string>
#include <string_view>

namespace vl::firmware {

class Sha256 {
  public:
    Sha256();
    void update(std::string_view bytes);
    // Ends the digest; the object is not used afterwards.
    std::string hex_digest();

  private:
    crypto_hash_sha256_state state_;
};

std::string sha256_hex(std::string_view bytes);

}  // namespace vl::firmware
