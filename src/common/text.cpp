/*
 * Validates and repairs UTF-8 text and trims Unicode white space. valid_sequence decodes one
 * well-formed character, using narrowed second-byte ranges that rule out overlong forms,
 * surrogates and code points past U+10FFFF. invalid_prefix measures how many bytes one replacement
 * character covers, and valid_prefix chains characters with an eight-byte ASCII fast path.
 * is_valid_utf8, utf8_strict and utf8_lossy all build on valid_prefix, while trim decodes single
 * characters at both ends with valid_sequence.
 */
#include "common/text.hpp"

#include <cstdint>
#include <cstring>

namespace vl::common {
namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Length of the valid UTF-8 sequence at the start of `s`, 0 when it is not valid.
std::size_t valid_sequence(std::string_view s, char32_t* out = nullptr) {
    auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    if (s.empty()) return 0;
    std::uint8_t c0 = b(0);
    if (c0 < 0x80) {
        if (out) *out = c0;
        return 1;
    }
    std::size_t len;
    char32_t cp;
    // Second-byte bounds, narrowed for E0, ED, F0 and F4. This rejects overlong forms, the
    // surrogates ED A0..BF and values past U+10FFFF such as F4 90.
    std::uint8_t lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only encode ASCII in an overlong form.
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        len = 2;
        cp = c0 & 0x1F;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        len = 3;
        cp = c0 & 0x0F;
        if (c0 == 0xE0) lo = 0xA0;
        if (c0 == 0xED) hi = 0x9F;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        len = 4;
        cp = c0 & 0x07;
        if (c0 == 0xF0) lo = 0x90;
        if (c0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < len; ++i) {
        // A sequence cut off by the end of the input is invalid as a whole; it is not read as a
        // shorter character.
        if (i >= s.size()) return 0;
        std::uint8_t ci = b(i);
        if (ci < (i == 1 ? lo : 0x80) || ci > (i == 1 ? hi : 0xBF)) return 0;
        // Example: E2 82 AC starts with cp 0x2, becomes 0x82 and then 0x20AC, returning length 3.
        cp = (cp << 6) | (ci & 0x3F);
    }
    if (out) *out = cp;
    return len;
}

// Length of the maximal invalid subpart at the start of `s` (at least 1).
std::size_t invalid_prefix(std::string_view s) {
    auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    // Callers pass non-empty input, since the first byte is read unchecked.
    std::uint8_t c0 = b(0);
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        len = 2;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        len = 3;
        if (c0 == 0xE0) lo = 0xA0;
        if (c0 == 0xED) hi = 0x9F;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        len = 4;
        if (c0 == 0xF0) lo = 0x90;
        if (c0 == 0xF4) hi = 0x8F;
    } else {
        // Stray continuation bytes, C0, C1 and F5..FF each form a subpart of one byte.
        return 1;
    }
    std::size_t i = 1;
    // Stops at the first byte that cannot continue the sequence. For E2 82 41 this gives 2, and 41
    // is left for the next round.
    for (; i < len && i < s.size(); ++i) {
        std::uint8_t ci = b(i);
        if (ci < (i == 1 ? lo : 0x80) || ci > (i == 1 ? hi : 0xBF)) break;
    }
    return i;
}

// Length of the longest run of valid UTF-8 at the start of `s`; ASCII is checked a word at a
// time, since device and tool texts are almost all ASCII.
std::size_t valid_prefix(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (s.size() - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, s.data() + i, 8);
            // When no byte has its top bit set, all eight bytes are ASCII.
            if ((word & 0x8080808080808080u) == 0) {
                i += 8;
                continue;
            }
        }
        if (static_cast<std::uint8_t>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = valid_sequence(s.substr(i));
        // The failing sequence is not consumed, so i stays on its lead byte.
        if (n == 0) break;
        i += n;
    }
    return i;
}

}  // namespace

std::string_view trim(std::string_view text) {
    while (!text.empty()) {
        char32_t cp = 0;
        std::size_t n = valid_sequence(text, &cp);
        // Stops at the first byte that is not a valid character, so invalid bytes at the front are
        // kept.
        if (n == 0 || !is_white_space(cp)) break;
        text.remove_prefix(n);
    }
    while (!text.empty()) {
        // Walk back over continuation bytes to the start of the last character.
        std::size_t start = text.size() - 1;
        // Steps back over at most three continuation bytes, because a character is at most four
        // bytes long.
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80)
            --start;
        char32_t cp = 0;
        std::size_t n = valid_sequence(text.substr(start), &cp);
        // The decoded character must end exactly at the text's end, otherwise the tail is kept.
        // Example: for "a" C2 A0, start moves back to C2 and decodes U+00A0 with length 2, which
        // is then removed.
        if (n != text.size() - start || !is_white_space(cp)) break;
        text.remove_suffix(n);
    }
    return text;
}

bool is_valid_utf8(std::string_view bytes) {
    return valid_prefix(bytes) == bytes.size();
}

std::string utf8_lossy(std::string_view bytes) {
    std::size_t run = valid_prefix(bytes);
    // Input that is already valid is copied without the repair loop.
    if (run == bytes.size()) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    while (!bytes.empty()) {
        out.append(bytes.substr(0, run));
        bytes.remove_prefix(run);
        if (bytes.empty()) break;
        // U+FFFD in UTF-8.
        out.append("\xEF\xBF\xBD");
        // Example: for "a" E2 82, run 1 keeps "a" and E2 82 becomes one U+FFFD. The next run is 0
        // on empty input and the loop ends.
        bytes.remove_prefix(invalid_prefix(bytes));
        run = valid_prefix(bytes);
    }
    return out;
}

std::optional<std::string> utf8_strict(std::string_view bytes) {
    if (!is_valid_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
}

}  // namespace vl::common
