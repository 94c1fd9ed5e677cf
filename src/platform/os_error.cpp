/*
 * Sends system-category errors, from asio or the standard library, to the numbered system text;
 * other categories use their own message.
 */
#include "platform/os_error.hpp"

#include <asio/error.hpp>

namespace vl::platform {

std::string os_error_text(const std::error_code& error) {
    if (error.category() == asio::system_category() || error.category() == std::system_category())
        return os_error_text(error.value());
    return error.message();
}

}  // namespace vl::platform
