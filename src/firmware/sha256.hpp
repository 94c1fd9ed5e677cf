#pragma once
// Streaming SHA-256 written as 64 lower-case hexadecimal characters.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vl::firmware {

class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // Ends the digest; the object is not used afterwards.
    std::string hex_digest();

  private:
    // The system's part: ends the digest.
    std::array<std::uint8_t, 32> finish();

    struct State;
    std::unique_ptr<State> state_;
};

std::string sha256_hex(std::string_view bytes);

}  // namespace vl::firmware
