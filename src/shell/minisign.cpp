/*
 * Verifies minisign signatures with libsodium. A key file yields an 8-byte key id and a 32-byte
 * Ed25519 key. verify_minisign checks the four-line signature text in two steps: first the
 * signature over the file bytes or their BLAKE2b-512 hash, then the global signature over that
 * signature plus the trusted comment. It returns the comment only when both hold. The file is read
 * with pread from offset zero, so the descriptor's own position does not matter.
 */
#include "shell/minisign.hpp"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace vl::shell {
namespace {

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    if (text.empty()) return std::vector<std::uint8_t>{};  // the decoder needs a real buffer
    // Decoded base64 is never longer than its text, so text.size() bytes suffice. Any character
    // outside the alphabet, whitespace included, fails the decode.
    std::vector<std::uint8_t> out(text.size());
    std::size_t length = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(length);
    return out;
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        // Trailing carriage returns are dropped, so CRLF files parse like LF ones.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

// Reads the whole file at `fd` from its start, piece by piece; false on a read error.
template <class Consume>
bool read_all(int fd, Consume consume) {
    std::vector<std::uint8_t> buffer(1 << 16);
    off_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        consume(buffer.data(), static_cast<std::size_t>(n));
        offset += n;
    }
}

}  // namespace

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
    auto all = lines(text);
    std::string_view key_line;
    for (auto line : all)
        if (!line.empty() && !line.starts_with("untrusted comment:")) {
            key_line = line;
            break;
        }
    auto raw = base64_decode(key_line);
    // The 42 bytes are the algorithm tag "Ed", the 8-byte key id at offsets 2 to 9, and the
    // 32-byte key at 10 to 41.
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return std::unexpected(std::string("invalid public key"));
    MinisignPublicKey key;
    std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
    std::copy(raw->begin() + 10, raw->end(), key.key.begin());
    return key;
}

std::expected<std::string, std::string> verify_minisign(const MinisignPublicKey& key, int fd,
                                                        std::string_view signature) {
    if (sodium_init() < 0) return std::unexpected(std::string("crypto library unavailable"));
    auto all = lines(signature);
    // The first line is the untrusted comment, the second the signature, the third the trusted
    // comment and the fourth the global signature. Any further lines are ignored.
    if (all.size() < 4 || !all[0].starts_with("untrusted comment:") ||
        !all[2].starts_with("trusted comment: "))
        return std::unexpected(std::string("malformed signature"));
    auto sig = base64_decode(all[1]);
    auto global = base64_decode(all[3]);
    // The 74 signature bytes are a 2-byte algorithm tag, the 8-byte key id and the 64-byte Ed25519
    // signature.
    if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
        return std::unexpected(std::string("malformed signature"));
    bool prehashed;
    if ((*sig)[0] == 'E' && (*sig)[1] == 'D')
        prehashed = true;
    else if ((*sig)[0] == 'E' && (*sig)[1] == 'd')
        prehashed = false;
    else
        return std::unexpected(std::string("unsupported signature algorithm"));
    if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2))
        return std::unexpected(std::string("signature made with another key"));
    const std::uint8_t* detached = sig->data() + 10;

    std::vector<std::uint8_t> message;
    crypto_generichash_state hash;
    // With "ED" the signed message is the 64-byte BLAKE2b hash of the file, built piece by piece.
    // With "Ed" it is the whole file, gathered in memory.
    crypto_generichash_init(&hash, nullptr, 0, crypto_generichash_BYTES_MAX);
    bool read = read_all(fd, [&](const std::uint8_t* data, std::size_t n) {
        if (prehashed)
            crypto_generichash_update(&hash, data, n);
        else
            message.insert(message.end(), data, data + n);
    });
    if (!read) return std::unexpected(std::string("cannot read the signed file"));
    if (prehashed) {
        message.resize(crypto_generichash_BYTES_MAX);
        crypto_generichash_final(&hash, message.data(), message.size());
    }
    if (crypto_sign_verify_detached(detached, message.data(), message.size(), key.key.data()) != 0)
        return std::unexpected(std::string("signature verification failed"));

    // The trusted comment is signed together with the signature itself.
    std::string_view comment = all[2].substr(std::string_view("trusted comment: ").size());
    // The global signature covers the 64 raw signature bytes followed by the trusted comment text,
    // which binds the comment to this signature.
    std::vector<std::uint8_t> signed_comment(detached, detached + crypto_sign_BYTES);
    signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
    if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(),
                                    key.key.data()) != 0)
        return std::unexpected(std::string("trusted comment verification failed"));
    return std::string(comment);
}

}  // namespace vl::shell
