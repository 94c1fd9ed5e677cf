#pragma once
// The system's Wi-Fi tool: the run that reports the signal of the PC's Wi-Fi link, the form of
// its report, and the run that asks the system to join a network.
#include <cstdint>
#include <string>
#include <vector>

namespace vl::platform {

struct ToolRun {
    std::string program;  // a bare name, searched for the way the system searches
    std::vector<std::string> args;
};

enum class SignalReport : std::uint8_t {
    Netsh,  // "wlan show interfaces": lines "Signal : NN%"
    Nmcli,  // "-t -f IN-USE,SIGNAL device wifi": the line "*:NN" of the access point in use
};

ToolRun wifi_signal_run();
SignalReport wifi_signal_report();
ToolRun wifi_join_run(const std::string& ssid);

}  // namespace vl::platform
