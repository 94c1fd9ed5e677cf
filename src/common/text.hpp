#pragma once
// Text rules shared by every module: Unicode trimming, strict numbers, UTF-8 decoding.
#include <charconv>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>

namespace vl::common {

// Removes characters with the Unicode White_Space property from both ends, nothing else.
// The input is UTF-8; bytes that do not form a white-space character are kept.
std::string_view trim(std::string_view text);

// One optional '+' followed by ASCII digits only, within T's range; anything else is no number.
template <std::unsigned_integral T>
std::optional<T> parse_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);

// The bytes unchanged when they are valid UTF-8, otherwise nothing.
std::optional<std::string> utf8_strict(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace vl::common
