/*
 * Parses a firmware record's JSON text with a parser callback that notes repeated top-level member
 * names, turning parse faults and duplicates into error texts. invalid_type forwards to the shared
 * common wording.
 */
#include "firmware/json_record.hpp"

#include <functional>

namespace vl::firmware::detail {

using common::Json;

std::expected<Json, std::string> parse_record(std::string_view text,
                                              std::span<const std::string_view> fields) {
    // The reader takes a NUL byte for the end of the input and would ignore what follows.
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        return std::unexpected("syntax error: NUL byte at offset " + std::to_string(nul));
    // Only members of the outermost object whose names are in `fields` are counted.
    common::DuplicateNames duplicates(common::DuplicateNames::Scope::OutermostObjects, fields);
    try {
        // std::ref makes the parser update this `duplicates` object, not a copy, so first() below
        // sees what it found.
        Json value = Json::parse(text.begin(), text.end(), std::ref(duplicates));
        if (const auto& name = duplicates.first())
            return std::unexpected("duplicate field `" + *name + "`");
        return value;
    } catch (const Json::exception& e) {
        // Drop nlohmann's "[json.exception.parse_error.101] " tag.
        std::string_view what = e.what();
        if (auto close = what.find("] "); what.starts_with("[json.") && close != what.npos)
            what.remove_prefix(close + 2);
        return std::unexpected(std::string(what));
    }
}

std::string invalid_type(const Json& found, std::string_view expected) {
    return common::json_invalid_type(found, expected);
}

}  // namespace vl::firmware::detail
