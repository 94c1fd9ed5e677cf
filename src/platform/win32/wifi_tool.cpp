/*
 * Describes the netsh commands that read the Wi-Fi signal and join a network, and names the format
 * of the signal report.
 */
#include "platform/wifi_tool.hpp"

namespace vl::platform {

ToolRun wifi_signal_run() {
    return {"netsh", {"wlan", "show", "interfaces"}};
}

SignalReport wifi_signal_report() {
    return SignalReport::Netsh;
}

ToolRun wifi_join_run(const std::string& ssid) {
    // The network name goes in a single argument, name=SSID.
    return {"netsh", {"wlan", "connect", "name=" + ssid}};
}

}  // namespace vl::platform
