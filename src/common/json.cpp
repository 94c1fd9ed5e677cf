#include "common/json.hpp"

#include <set>
#include <vector>

namespace vl::common {

std::expected<Json, std::string> parse_json_strict(std::string_view text) {
    std::vector<std::set<std::string>> keys;
    std::string duplicate;
    bool has_duplicate = false;
    auto callback = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                keys.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                if (!keys.empty()) keys.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) {
                    if (!has_duplicate) duplicate = parsed.get<std::string>();
                    has_duplicate = true;
                }
                break;
            default:
                break;
        }
        return true;
    };
    Json value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::unexpected(std::string("invalid JSON"));
    if (has_duplicate) return std::unexpected("duplicate field `" + duplicate + "`");
    return value;
}

std::string to_json_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_string(std::string_view text) { return to_json_text(Json(std::string(text))); }

}  // namespace vl::common
