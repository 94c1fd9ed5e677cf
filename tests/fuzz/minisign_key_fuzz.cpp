// The minisign public-key reader: a key it accepts, written again as a key file, reads back to
// the same key.
#include <sodium.h>

#include <string>

#include "fuzz.hpp"
#include "shell/minisign.hpp"

using vl::shell::parse_minisign_public_key;

FUZZ_TARGET {
    auto key = parse_minisign_public_key(vl::fuzz::as_text(data, size));
    if (!key) return 0;
    std::string raw = "Ed";
    raw.append(key->key_id.begin(), key->key_id.end());
    raw.append(key->key.begin(), key->key.end());
    std::string line(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(line.data(), line.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                      raw.size(), sodium_base64_VARIANT_ORIGINAL);
    line.resize(line.find('\0'));
    auto again =
        parse_minisign_public_key("untrusted comment: minisign public key\n" + line + "\n");
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->key_id == key->key_id && again->key == key->key);
    return 0;
}
