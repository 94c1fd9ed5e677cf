#pragma once
// Strict JSON reading and compact writing shared by the records of every module.
#include <concepts>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vl::common {

using Json = nlohmann::json;
// Objects that keep their members in the order they were set, for records whose readers see
// the keys in a fixed order.
using OrderedJson = nlohmann::ordered_json;

// A parse callback noting the first member name given twice in one object. Json::parse copies
// its callback, so pass this one through std::ref.
class DuplicateNames {
  public:
    enum class Scope : std::uint8_t {
        AllObjects,
        OutermostObjects,  // those not inside another object
    };

    explicit DuplicateNames(Scope scope) : scope_(scope) {}
    // Only these names count: a record's own members, where any other member is skipped
    // however often it comes. The names must outlive the tracker.
    DuplicateNames(Scope scope, std::span<const std::string_view> names)
        : scope_(scope), names_(names) {}
    bool operator()(int depth, Json::parse_event_t event, Json& parsed);
    const std::optional<std::string>& first() const { return first_; }

  private:
    Scope scope_;
    std::optional<std::span<const std::string_view>> names_;
    std::vector<std::set<std::string>> open_objects_;
    std::optional<std::string> first_;
};

// Parses one JSON document; a duplicate member name in any object, trailing text or
// invalid UTF-8 makes the whole document unusable.
std::expected<Json, std::string> parse_json_strict(std::string_view text);

// Parses one JSON document with nothing but white space around it, where a member given twice
// keeps its last value; nothing for any other text.
std::optional<Json> parse_json_document(std::string_view text);

// Compact form, no whitespace, non-ASCII written as UTF-8.
std::string to_json_text(const Json& value);
// (A template, so that a braced list still means a Json.)
template <std::same_as<OrderedJson> Ordered>
std::string to_json_text(const Ordered& value) {
    return value.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

// Quoted, escaped JSON string.
std::string json_string(std::string_view text);

// How a type fault names what it found. The page arguments and the firmware records word a few
// kinds differently, and each keeps its wording.
struct JsonWording {
    bool article = false;         // "a map", "a sequence", "a value" rather than "map", ...
    bool shortest_float = false;  // 3.0 as "`3`" rather than as its JSON text "`3.0`"
};

// "null", "boolean `true`", "integer `5`", "floating point `2.5`", "string \"x\"", "map", ...
std::string describe_json_value(const Json& value, JsonWording wording = {});

// "invalid type: <what was found>, expected <expected>"
std::string json_invalid_type(const Json& found, std::string_view expected,
                              JsonWording wording = {});

}  // namespace vl::common
