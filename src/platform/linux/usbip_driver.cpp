/*
 * Linux answers for USB/IP: the tool is named usbip, and the driver counts as present when its
 * sysfs module folder exists, with any error counting as absent.
 */
#include "platform/usbip_driver.hpp"

#include <filesystem>
#include <system_error>

namespace vl::platform {

std::string_view usbip_tool_file_name() {
    return "usbip";
}

std::string default_usbip_driver_location() {
    return "/sys/module/vhci_hcd";
}

bool usbip_driver_present(const std::string& location) {
    std::error_code ec;
    return std::filesystem::exists(location, ec);
}

}  // namespace vl::platform
