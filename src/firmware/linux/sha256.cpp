#include "firmware/sha256.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

namespace vl::firmware {

// OpenSSL's digest uses the processor's SHA instructions where there are some, which keeps
// hashing well ahead of a loopback TLS download (libsodium's portable code is not).
struct Sha256::State {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    // Without a context or the digest nothing here can be trusted.
    if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    if (EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1) std::abort();
}

std::array<std::uint8_t, 32> Sha256::finish() {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->ctx, digest.data(), &length) != 1 || length != 32) std::abort();
    std::array<std::uint8_t, 32> out;
    std::copy_n(digest.begin(), out.size(), out.begin());
    return out;
}

}  // namespace vl::firmware
