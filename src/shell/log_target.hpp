#pragma once
// The log target of every record the desktop shell writes.
#include <string_view>

namespace vl::shell {

inline constexpr std::string_view kLogTarget = "velmorandi_link::shell";

}  // namespace vl::shell
