#include "common/json.hpp"

#include <functional>

namespace vl::common {

bool DuplicateNames::operator()(int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
        case Json::parse_event_t::object_start:
            open_objects_.emplace_back();
            break;
        case Json::parse_event_t::object_end:
            if (!open_objects_.empty()) open_objects_.pop_back();
            break;
        case Json::parse_event_t::key:
            if (open_objects_.empty() ||
                (scope_ == Scope::OutermostObjects && open_objects_.size() != 1))
                break;
            if (!open_objects_.back().insert(parsed.get<std::string>()).second && !first_)
                first_ = parsed.get<std::string>();
            break;
        default:
            break;
    }
    return true;
}

std::expected<Json, std::string> parse_json_strict(std::string_view text) {
    // The reader takes a NUL byte for the end of the input and would ignore what follows.
    if (text.find('\0') != std::string_view::npos)
        return std::unexpected(std::string("invalid JSON"));
    DuplicateNames duplicates(DuplicateNames::Scope::AllObjects);
    Json value =
        Json::parse(text.begin(), text.end(), std::ref(duplicates), /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::unexpected(std::string("invalid JSON"));
    if (duplicates.first()) return std::unexpected("duplicate field `" + *duplicates.first() + "`");
    return value;
}

std::string to_json_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_string(std::string_view text) {
    return to_json_text(Json(std::string(text)));
}

}  // namespace vl::common
