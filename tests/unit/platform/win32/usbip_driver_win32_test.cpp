/*
 * Checks the fixed tool and service key names, and that usbip_driver_present follows a registry
 * key it is given as that key is made and removed.
 */
#include "platform/usbip_driver.hpp"

#include <gtest/gtest.h>

#include "runtime/process.hpp"
#include "win32_test_support.hpp"

namespace vl::platform {
namespace {

// The system's own reg.exe makes and removes the service key, as an installer would.
bool reg(std::vector<std::string> args) {
    // A run that does not start counts as a failure, the same as a nonzero exit code.
    auto result = runtime::run_process_blocking({"reg", std::move(args)});
    return result && result->exit_code == 0;
}

TEST(UsbipDriverWin32, ToolAndServiceKeyNames) {
    EXPECT_EQ(usbip_tool_file_name(), "usbip.exe");
    EXPECT_EQ(default_usbip_driver_location(), "SYSTEM\\CurrentControlSet\\Services\\usbip2_ude");
}

TEST(UsbipDriverWin32, PresentExactlyWhileTheServiceKeyExists) {
    const std::string location =
        "SYSTEM\\CurrentControlSet\\Services\\" + test::unique_name("usbip2_ude_test");
    // reg wants the root key named in front, while usbip_driver_present takes the path below HKLM.
    const std::string full = "HKLM\\" + location;
    EXPECT_FALSE(usbip_driver_present(location));
    ASSERT_TRUE(reg({"add", full, "/v", "Start", "/t", "REG_DWORD", "/d", "3", "/f"}));
    EXPECT_TRUE(usbip_driver_present(location));
    ASSERT_TRUE(reg({"delete", full, "/f"}));
    EXPECT_FALSE(usbip_driver_present(location));
}

}  // namespace
}  // namespace vl::platform
