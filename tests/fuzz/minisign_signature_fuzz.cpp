// The minisign signature check, against a key and a package made here: a signature file is
// accepted only when its trusted comment is the genuine one and its signature lines decode to
// the genuine signatures. (The decoder takes some bytes above 0x7f for Base64 digits, so the
// lines themselves need not be the genuine text.)
//
// VL_FUZZ_WRITE_SEEDS=DIR writes the genuine signature files (plain and pre-hashed) to DIR.
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>
#include <vector>

#include "fuzz.hpp"
#include "shell/minisign.hpp"

namespace {

struct Genuine {
    std::string signature_line;
    std::string global_line;
    std::vector<unsigned char> signature;
    std::vector<unsigned char> global;
};

vl::shell::MinisignPublicKey g_key;
std::filesystem::path g_package;
const std::string g_comment = "timestamp:1700000000\tfile:velmorandi-link-1.2.3.run";
Genuine g_plain, g_prehashed;

std::string base64(const std::vector<unsigned char>& raw) {
    std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), raw.data(), raw.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.find('\0'));
    return out;
}

Genuine sign(bool prehashed, const unsigned char* secret, const std::string& package) {
    std::vector<unsigned char> message(package.begin(), package.end());
    if (prehashed) {
        message.resize(crypto_generichash_BYTES_MAX);
        crypto_generichash(message.data(), message.size(),
                           reinterpret_cast<const unsigned char*>(package.data()), package.size(),
                           nullptr, 0);
    }
    std::vector<unsigned char> sig{'E', static_cast<unsigned char>(prehashed ? 'D' : 'd')};
    sig.insert(sig.end(), g_key.key_id.begin(), g_key.key_id.end());
    unsigned char detached[crypto_sign_BYTES];
    crypto_sign_detached(detached, nullptr, message.data(), message.size(), secret);
    sig.insert(sig.end(), detached, detached + sizeof detached);

    std::vector<unsigned char> signed_comment(detached, detached + sizeof detached);
    signed_comment.insert(signed_comment.end(), g_comment.begin(), g_comment.end());
    std::vector<unsigned char> global(crypto_sign_BYTES);
    crypto_sign_detached(global.data(), nullptr, signed_comment.data(), signed_comment.size(),
                         secret);
    return {base64(sig), base64(global), sig, global};
}

std::string file_text(const Genuine& g) {
    return "untrusted comment: signature from minisign secret key\n" + g.signature_line +
           "\ntrusted comment: " + g_comment + "\n" + g.global_line + "\n";
}

std::vector<unsigned char> decoded(std::string_view line) {
    std::vector<unsigned char> out(line.size() + 1);
    std::size_t length = 0;
    if (sodium_base642bin(out.data(), out.size(), line.data(), line.size(), nullptr, &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return {};
    out.resize(length);
    return out;
}

// The signature file's lines as the checker splits them.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

// The check by path, or by open file where it answers the verified trusted comment. Found by
// argument-dependent lookup, so this target builds against either form.
template <class Key>
auto verify(const Key& key, std::string_view text) -> decltype(verify_minisign(key, 0, text)) {
    static const int fd = ::open(g_package.c_str(), O_RDONLY | O_CLOEXEC);
    ::lseek(fd, 0, SEEK_SET);
    return verify_minisign(key, fd, text);
}
template <class Key>
auto verify(const Key& key, std::string_view text)
    -> decltype(verify_minisign_file(key, g_package, text)) {
    return verify_minisign_file(key, g_package, text);
}

// Where the check answers the trusted comment, it is the genuine one.
template <class Answer>
void check_comment(const Answer& answer) {
    if constexpr (std::is_same_v<Answer, std::expected<std::string, std::string>>)
        FUZZ_CHECK(*answer == g_comment);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (sodium_init() < 0) std::abort();
    unsigned char seed[crypto_sign_SEEDBYTES];
    for (unsigned i = 0; i < sizeof seed; ++i)
        seed[i] = static_cast<unsigned char>(i * 7 + 1);
    unsigned char secret[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(g_key.key.data(), secret, seed);
    g_key.key_id = {0x91, 0xba, 0x53, 0x1e, 0x7c, 0xdc, 0xab, 0x03};

    const std::string package = "#!/bin/sh\necho installer\n";
    g_package =
        std::filesystem::temp_directory_path() / ("vl-fuzz-package-" + std::to_string(::getpid()));
    std::ofstream(g_package, std::ios::binary) << package;
    g_plain = sign(false, secret, package);
    g_prehashed = sign(true, secret, package);
    std::atexit([] { std::filesystem::remove(g_package); });

    if (const char* dir = std::getenv("VL_FUZZ_WRITE_SEEDS")) {
        std::ofstream(std::filesystem::path(dir) / "plain.minisig") << file_text(g_plain);
        std::ofstream(std::filesystem::path(dir) / "prehashed.minisig") << file_text(g_prehashed);
    }
    return 0;
}

FUZZ_TARGET {
    std::string_view text = vl::fuzz::as_text(data, size);
    auto verified = verify(g_key, text);
    if (!verified) {
        FUZZ_CHECK(!verified.error().empty());
        return 0;
    }
    check_comment(verified);
    auto all = lines(text);
    FUZZ_CHECK(all.size() >= 4);
    FUZZ_CHECK(all[2] == "trusted comment: " + g_comment);
    auto signature = decoded(all[1]);
    auto global = decoded(all[3]);
    bool plain = signature == g_plain.signature && global == g_plain.global;
    bool prehashed = signature == g_prehashed.signature && global == g_prehashed.global;
    FUZZ_CHECK(plain || prehashed);
    return 0;
}
