#include "platform/os_error.hpp"

#include <cstring>
#include <string>

namespace vl::platform {

std::string os_error_text(int code) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* message = strerror_r(code, buffer, sizeof buffer);
    return std::string(message) + " (os error " + std::to_string(code) + ")";
}

}  // namespace vl::platform
