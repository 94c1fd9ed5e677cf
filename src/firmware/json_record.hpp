#pragma once
// Reading the firmware module's small JSON records strictly: one value with nothing but white
// space around it, a member name given twice in the record is a fault, and type faults are
// described as "invalid type: <found>, expected <wanted>".
#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace vl::firmware::detail {

// Parses `text`; duplicate member names of the top-level object are reported, those inside
// values the record skips are not looked at.
std::expected<common::Json, std::string> parse_record(std::string_view text);

// "invalid type: <found>, expected <expected>" in the records' wording ("map", "sequence",
// numbers as their JSON text).
std::string invalid_type(const common::Json& found, std::string_view expected);

}  // namespace vl::firmware::detail
