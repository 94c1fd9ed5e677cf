// NetworkManager's nmcli: the access point in use, and the connection named after the SSID.
#include "platform/wifi_tool.hpp"

namespace vl::platform {

ToolRun wifi_signal_run() {
    return {"nmcli", {"-t", "-f", "IN-USE,SIGNAL", "device", "wifi"}};
}

SignalReport wifi_signal_report() {
    return SignalReport::Nmcli;
}

ToolRun wifi_join_run(const std::string& ssid) {
    return {"nmcli", {"connection", "up", "id", ssid}};
}

}  // namespace vl::platform
