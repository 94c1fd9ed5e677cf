// The shared text rules: UTF-8 checks agree with each other, the lossy decoder always gives
// valid UTF-8 and keeps valid input as it is, trimming is idempotent, and the strict number
// reader agrees with a plain digit-by-digit reading.
#include <cstdint>
#include <limits>
#include <optional>

#include "common/json.hpp"
#include "common/text.hpp"
#include "fuzz.hpp"

using namespace vl::common;

namespace {

template <class T>
std::optional<T> digits_model(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    T value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        T digit = static_cast<T>(c - '0');
        if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
        value = static_cast<T>(value * 10 + digit);
    }
    return value;
}

template <class T>
void check_number(std::string_view text) {
    FUZZ_CHECK(parse_number<T>(text) == digits_model<T>(text));
}

}  // namespace

FUZZ_TARGET {
    std::string_view bytes = vl::fuzz::as_text(data, size);
    bool valid = is_valid_utf8(bytes);
    auto strict = utf8_strict(bytes);
    FUZZ_CHECK(strict.has_value() == valid);
    if (strict) FUZZ_CHECK(*strict == bytes);

    std::string lossy = utf8_lossy(bytes);
    FUZZ_CHECK(is_valid_utf8(lossy));
    FUZZ_CHECK(valid == (lossy == bytes));
    FUZZ_CHECK(utf8_lossy(lossy) == lossy);

    std::string_view trimmed = trim(bytes);
    FUZZ_CHECK(trimmed.data() >= bytes.data() &&
               trimmed.data() + trimmed.size() <= bytes.data() + bytes.size());
    FUZZ_CHECK(trim(trimmed) == trimmed);
    if (valid) FUZZ_CHECK(is_valid_utf8(trimmed));

    // The JSON string writer quotes any valid text so that it reads back unchanged.
    if (valid) {
        auto quoted = parse_json_strict(json_string(bytes));
        FUZZ_CHECK(quoted && quoted->is_string() && quoted->get<std::string>() == bytes);
    }

    std::string_view number = bytes.substr(0, 24);
    check_number<std::uint8_t>(number);
    check_number<std::uint16_t>(number);
    check_number<std::uint32_t>(number);
    check_number<std::uint64_t>(number);
    return 0;
}
