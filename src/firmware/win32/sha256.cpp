// SHA-256 through the system's CNG provider.
#include "firmware/sha256.hpp"

#include <windows.h>

#include <bcrypt.h>

#include <cstdlib>

namespace vl::firmware {
namespace {

// Opened once and kept: the provider is safe to share between threads.
BCRYPT_ALG_HANDLE sha256_provider() {
    // A failed open aborts rather than returning null, so every caller gets a usable handle.
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (!BCRYPT_SUCCESS(
                ::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
            std::abort();
        return handle;
    }();
    return provider;
}

}  // namespace

// Owns the hash object, which is destroyed with the state whether or not finish() ran.
struct Sha256::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~State() {
        if (hash) ::BCryptDestroyHash(hash);
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    // Without the digest nothing here can be trusted.
    if (!BCRYPT_SUCCESS(
            ::BCryptCreateHash(sha256_provider(), &state_->hash, nullptr, 0, nullptr, 0, 0)))
        std::abort();
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    while (!bytes.empty()) {
        // BCryptHashData takes a ULONG length, so larger inputs are fed in pieces of at most 1
        // GiB.
        const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
        // const is cast away only because the API takes a non-const pointer.
        auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
        if (!BCRYPT_SUCCESS(::BCryptHashData(state_->hash, data, chunk, 0))) std::abort();
        bytes.remove_prefix(chunk);
    }
}

// After BCryptFinishHash the hash object takes no more data, so each object gives one digest.
std::array<std::uint8_t, 32> Sha256::finish() {
    std::array<std::uint8_t, 32> digest;
    if (!BCRYPT_SUCCESS(::BCryptFinishHash(state_->hash, digest.data(), digest.size(), 0)))
        std::abort();
    return digest;
}

}  // namespace vl::firmware
