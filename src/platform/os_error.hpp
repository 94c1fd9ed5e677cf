#pragma once
#include <string>

namespace vl::platform {

// The system's message for an error code followed by " (os error N)".
std::string os_error_text(int code);

}  // namespace vl::platform
