/*
 * Wraps nlohmann::json parsing and dumping with the program's rules. parse_json_strict rejects NUL
 * bytes, syntax errors and any member name repeated within one object, which it finds by handing a
 * DuplicateNames tracker to the parser's callback. parse_json_document applies only the NUL and
 * syntax checks. to_json_text and json_string write compact text, and describe_json_value and
 * json_invalid_type build the type-fault messages.
 */
#include "common/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

namespace vl::common {

// Called by the parser for each event. It keeps one set of names per open object, pushed at
// object_start and popped at object_end, so the same name in sibling or nested objects is not a
// duplicate.
bool DuplicateNames::operator()(int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
        case Json::parse_event_t::object_start:
            open_objects_.emplace_back();
            break;
        case Json::parse_event_t::object_end:
            if (!open_objects_.empty()) open_objects_.pop_back();
            break;
        case Json::parse_event_t::key:
            // Keys outside any object are ignored, and with OutermostObjects so is every key below
            // the first level of nesting.
            if (open_objects_.empty() ||
                (scope_ == Scope::OutermostObjects && open_objects_.size() != 1))
                break;
            if (names_ &&
                std::ranges::find(*names_, parsed.get_ref<const std::string&>()) == names_->end())
                break;
            // insert fails on a name's second occurrence, and only the first such name is kept:
            // {"a":1,"b":{"a":2},"a":3} reports "a" from the outer object.
            if (!open_objects_.back().insert(parsed.get<std::string>()).second && !first_)
                first_ = parsed.get<std::string>();
            break;
        default:
            break;
    }
    // Returning true keeps every value; the tracker only observes.
    return true;
}

std::expected<Json, std::string> parse_json_strict(std::string_view text) {
    // The reader takes a NUL byte for the end of the input and would ignore what follows.
    if (text.find('\0') != std::string_view::npos)
        return std::unexpected(std::string("invalid JSON"));
    DuplicateNames duplicates(DuplicateNames::Scope::AllObjects);
    // With exceptions off, malformed text yields a discarded value rather than a throw.
    Json value =
        Json::parse(text.begin(), text.end(), std::ref(duplicates), /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::unexpected(std::string("invalid JSON"));
    // Duplicates are reported only for text that parsed; a syntax error wins.
    if (const auto& name = duplicates.first())
        return std::unexpected("duplicate field `" + *name + "`");
    return value;
}

std::optional<Json> parse_json_document(std::string_view text) {
    // The reader takes a NUL byte for the end of the input and would ignore what follows.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::string to_json_text(const Json& value) {
    // Indent -1 gives the compact form, ensure_ascii false keeps non-ASCII as UTF-8, and the
    // replace handler substitutes U+FFFD for invalid UTF-8 instead of throwing.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_string(std::string_view text) {
    return to_json_text(Json(std::string(text)));
}

std::string describe_json_value(const Json& value, JsonWording wording) {
    // The article only changes map, sequence and the catch-all; scalars read the same either way.
    const std::string_view article = wording.article ? "a " : "";
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            // Integers use their JSON text, so 5 gives "integer `5`".
            return "integer `" + value.dump() + "`";
        case Json::value_t::number_float:
            if (wording.shortest_float)
                return fmt::format("floating point `{}`", value.get<double>());
            return "floating point `" + value.dump() + "`";
        case Json::value_t::string:
            // Strings appear as their quoted, escaped JSON text, e.g. string "x".
            return "string " + to_json_text(value);
        case Json::value_t::object:
            return fmt::format("{}map", article);
        case Json::value_t::array:
            return fmt::format("{}sequence", article);
        default:
            return fmt::format("{}value", article);
    }
}

std::string json_invalid_type(const Json& found, std::string_view expected, JsonWording wording) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(found, wording),
                       expected);
}

}  // namespace vl::common
