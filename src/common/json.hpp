#pragma once
// Strict JSON reading and compact writing shared by the records of every module.
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vl::common {

using Json = nlohmann::json;

// Parses one JSON document; a duplicate member name in any object, trailing text or
// invalid UTF-8 makes the whole document unusable.
std::expected<Json, std::string> parse_json_strict(std::string_view text);

// Compact form, no whitespace, non-ASCII written as UTF-8.
std::string to_json_text(const Json& value);

// Quoted, escaped JSON string.
std::string json_string(std::string_view text);

}  // namespace vl::common
