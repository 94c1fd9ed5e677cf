#pragma once
// The system's side of USB/IP: the tool's file name and whether the client driver is installed.
#include <string>
#include <string_view>

namespace vl::platform {

// The file name of the bundled command-line tool in the program's "resources" folder.
std::string_view usbip_tool_file_name();

// Where the platform records the driver: on Linux the kernel module's folder in sysfs, on
// Windows the driver service's key under HKEY_LOCAL_MACHINE (opened read-only).
std::string default_usbip_driver_location();

// True when the driver is recorded at `location`; any failure to tell counts as absent.
bool usbip_driver_present(const std::string& location = default_usbip_driver_location());

}  // namespace vl::platform
