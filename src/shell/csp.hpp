#pragma once
// Content-Security-Policy pieces: hash sources of scripts, inline script texts, style nonces
// and the policy text a served page carries. Also compiled into the build's page embedder.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl::shell {

// Pages put this text in the nonce attribute of their inline style element; each serve
// replaces it with a fresh nonce that the page's policy admits.
inline constexpr std::string_view kStyleNoncePlaceholder = "__VELMORANDI_STYLE_NONCE__";

// 'sha256-<base64 of the SHA-256 digest of bytes>'
std::string sha256_hash_source(std::string_view bytes);

// The texts of the inline script elements of an HTML document (scripts with a src
// attribute are files, not inline).
std::vector<std::string_view> inline_script_texts(std::string_view html);

// A fresh random nonce, base64.
std::string fresh_nonce();

// Puts one fresh nonce in place of every style-nonce placeholder of `html` and answers it;
// none when the page has no placeholder.
std::optional<std::string> fill_style_nonce(std::string& html);

// `base` with `script_sources` (space separated) added to script-src and, when given, the
// nonce source added to style-src. A directive the base lacks is appended.
std::string content_security_policy(std::string_view base, std::string_view script_sources,
                                    std::optional<std::string_view> style_nonce);

}  // namespace vl::shell
