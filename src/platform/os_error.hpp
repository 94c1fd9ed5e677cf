#pragma once
#include <string>
#include <system_error>

namespace vl::platform {

// The system's message for an error code followed by " (os error N)".
std::string os_error_text(int code);
// The same for a system error as asio or the standard library report it; an error of another
// category (end of stream, a resolver's) is its category's own message.
std::string os_error_text(const std::error_code& error);

}  // namespace vl::platform
