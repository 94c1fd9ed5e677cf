#pragma once
// Reading the firmware module's small JSON records strictly: one value with nothing but white
// space around it, one of the record's own members given twice is a fault, and type faults are
// described as "invalid type: <found>, expected <wanted>".
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace vl::firmware::detail {

// Parses `text`; a member of the top-level object named in `fields` and given twice is
// reported. Other members are skipped however often they come, and nothing inside their values
// is looked at.
std::expected<common::Json, std::string> parse_record(std::string_view text,
                                                      std::span<const std::string_view> fields);

// "invalid type: <found>, expected <expected>" in the records' wording ("map", "sequence",
// numbers as their JSON text).
std::string invalid_type(const common::Json& found, std::string_view expected);

}  // namespace vl::firmware::detail
