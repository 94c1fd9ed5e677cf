#pragma once
// The USB/IP bus ID rule, shared by the attach command and the privileged helper.
#include <expected>
#include <string>
#include <string_view>

namespace vl::common {

// 1 to 20 bytes: digits "-" digits, then any number of "." digits; else the error text.
std::expected<void, std::string> check_bus_id(std::string_view busid);

}  // namespace vl::common
