#pragma once
// Runs the system's Wi-Fi tool for the wifi module: found on PATH, each argument one argv
// entry, no shell, standard input at end of file, standard output captured. Blocking, no limit.
#include <optional>
#include <string>
#include <vector>

namespace vl::link {

struct WifiToolRun {
    int exit_code = -1;  // -1 when it did not exit normally
    std::string output;
};

// None when the tool could not be started.
std::optional<WifiToolRun> run_wifi_tool(const std::vector<std::string>& argv);

}  // namespace vl::link
