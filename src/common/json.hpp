#pragma once
// Strict JSON reading and compact writing shared by the records of every module.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vl::common {

using Json = nlohmann::json;

// A parse callback noting the first member name given twice in one object. Json::parse copies
// its callback, so pass this one through std::ref.
class DuplicateNames {
  public:
    enum class Scope : std::uint8_t {
        AllObjects,
        OutermostObjects,  // those not inside another object
    };

    explicit DuplicateNames(Scope scope) : scope_(scope) {}
    bool operator()(int depth, Json::parse_event_t event, Json& parsed);
    const std::optional<std::string>& first() const { return first_; }

  private:
    Scope scope_;
    std::vector<std::set<std::string>> open_objects_;
    std::optional<std::string> first_;
};

// Parses one JSON document; a duplicate member name in any object, trailing text or
// invalid UTF-8 makes the whole document unusable.
std::expected<Json, std::string> parse_json_strict(std::string_view text);

// Compact form, no whitespace, non-ASCII written as UTF-8.
std::string to_json_text(const Json& value);

// Quoted, escaped JSON string.
std::string json_string(std::string_view text);

}  // namespace vl::common
