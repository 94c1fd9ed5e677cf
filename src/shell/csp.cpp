/*
 * Builds the pieces of a page's Content-Security-Policy: SHA-256 hash sources for inline scripts,
 * a random nonce for inline styles, and the merged policy text. Scanning runs on a lowercased copy
 * whose offsets match the original, so slices of the original HTML keep their case. The views from
 * inline_script_texts point into the given HTML, so they must be hashed before fill_style_nonce
 * rewrites that same string. Hashing and base64 come from libsodium, randomness from getrandom.
 */
#include "shell/csp.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace vl::shell {
namespace {

std::string base64(const unsigned char* bytes, std::size_t size) {
    // The encoded length includes the terminating NUL: a 32-byte digest gives 44 characters plus
    // one, a 16-byte nonce gives 24 plus one.
    std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // Lowercasing byte by byte keeps the length, so an index into the lowered copy is also an
    // index into the original.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// True when the attribute list of a start tag names a src attribute.
bool has_src_attribute(std::string_view attributes) {
    const std::string lowered = lower(attributes);
    for (std::size_t at = lowered.find("src"); at != std::string::npos;
         at = lowered.find("src", at + 1)) {
        // A match counts only at the start of the list or after whitespace, so "data-src=x" is
        // skipped while " src = x" matches, with whitespace allowed before the equals sign.
        const bool starts = at == 0 || std::isspace(static_cast<unsigned char>(lowered[at - 1]));
        std::size_t after = at + 3;
        while (after < lowered.size() && std::isspace(static_cast<unsigned char>(lowered[after])))
            ++after;
        if (starts && after < lowered.size() && lowered[after] == '=') return true;
    }
    return false;
}

}  // namespace

std::string sha256_hash_source(std::string_view bytes) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size());
    return "'sha256-" + base64(digest.data(), digest.size()) + "'";
}

std::vector<std::string_view> inline_script_texts(std::string_view html) {
    std::vector<std::string_view> out;
    const std::string lowered = lower(html);
    std::size_t at = 0;
    while ((at = lowered.find("<script", at)) != std::string::npos) {
        const std::size_t name_end = at + 7;
        if (name_end >= lowered.size()) break;
        const char next = lowered[name_end];
        // Only "<script" followed by '>', '/' or whitespace opens a script element, so "<scripts"
        // is passed over and the search resumes just past the name.
        if (next != '>' && next != '/' && !std::isspace(static_cast<unsigned char>(next))) {
            at = name_end;
            continue;
        }
        const std::size_t tag_end = lowered.find('>', name_end);
        if (tag_end == std::string::npos) break;
        // An unclosed tag or element ends the scan, and what was collected so far is returned.
        const std::size_t close = lowered.find("</script", tag_end + 1);
        if (close == std::string::npos) break;
        if (!has_src_attribute(html.substr(name_end, tag_end - name_end)))
            out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
        // Resuming after "</script" skips the element's body, so a "<script" string inside a
        // script's text is not taken as a new element.
        at = close + 8;
    }
    return out;
}

std::string fresh_nonce() {
    std::array<unsigned char, 16> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        // getrandom may return fewer bytes than asked or fail with EINTR, so the loop keeps asking
        // until all 16 bytes are filled.
        const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();  // no randomness: a guessable nonce would defeat the policy
        }
        got += static_cast<std::size_t>(n);
    }
    return base64(bytes.data(), bytes.size());
}

std::optional<std::string> fill_style_nonce(std::string& html) {
    std::optional<std::string> nonce;
    // One nonce serves every placeholder, created only at the first match, so a page without
    // placeholders gets none.
    for (auto at = html.find(kStyleNoncePlaceholder); at != std::string::npos;
         at = html.find(kStyleNoncePlaceholder, at)) {
        if (!nonce) nonce = fresh_nonce();
        html.replace(at, kStyleNoncePlaceholder.size(), *nonce);
        // Resuming after the inserted nonce keeps the search off the replacement text.
        at += nonce->size();
    }
    return nonce;
}

std::string content_security_policy(std::string_view base, std::string_view script_sources,
                                    std::optional<std::string_view> style_nonce) {
    std::string extra_style = style_nonce ? "'nonce-" + std::string(*style_nonce) + "'" : "";
    std::string extra_script(trim_ascii(script_sources));
    std::string out;
    bool script_done = extra_script.empty();
    bool style_done = extra_style.empty();
    auto append = [&out](std::string_view directive) {
        if (!out.empty()) out += "; ";
        out += directive;
    };
    std::size_t start = 0;
    // Directives are split on ';' and trimmed, and empty pieces such as one after a trailing ';'
    // are dropped. The last piece has no ';' after it: end becomes base.size(), start one past it,
    // and the loop stops.
    while (start <= base.size()) {
        std::size_t end = base.find(';', start);
        if (end == std::string_view::npos) end = base.size();
        std::string directive(trim_ascii(base.substr(start, end - start)));
        start = end + 1;
        if (directive.empty()) continue;
        // The name is the text up to the first space, compared case-insensitively. Only the first
        // script-src and the first style-src get the extra sources.
        const std::string name = lower(directive.substr(0, directive.find(' ')));
        if (name == "script-src" && !script_done) {
            directive += " " + extra_script;
            script_done = true;
        } else if (name == "style-src" && !style_done) {
            directive += " " + extra_style;
            style_done = true;
        }
        append(directive);
    }
    // Example: base "default-src 'self'; script-src 'self'" with sources "'sha256-X'" and nonce
    // "abc" gives "default-src 'self'; script-src 'self' 'sha256-X'; style-src 'nonce-abc'".
    if (!style_done) append("style-src " + extra_style);
    if (!script_done) append("script-src " + extra_script);
    return out;
}

}  // namespace vl::shell
