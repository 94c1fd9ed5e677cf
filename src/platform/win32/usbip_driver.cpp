// The driver is installed when its service key exists.
#include "platform/usbip_driver.hpp"

#include <windows.h>

#include "platform/win32/wide.hpp"

namespace vl::platform {

static_assert(KEY_READ == 0x20019);

std::string_view usbip_tool_file_name() {
    return "usbip.exe";
}

// A path under HKEY_LOCAL_MACHINE, where usbip_driver_present looks it up.
std::string default_usbip_driver_location() {
    return "SYSTEM\\CurrentControlSet\\Services\\usbip2_ude";
}

// The key is opened only to test that it exists. Any failure, including lacking the rights to read
// it, counts as absent.
bool usbip_driver_present(const std::string& location) {
    const std::wstring subkey = win32::to_wide(location);
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    ::RegCloseKey(key);
    return true;
}

}  // namespace vl::platform
