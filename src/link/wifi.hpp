#pragma once
// What the program does with the Kelvo's Wi-Fi network: learn its name from the Kelvo, ask
// the system to join it again, and read the PC's signal strength. None of these fails with an
// error or logs: a failure is no value.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "link/kelvo.hpp"
#include "runtime/blocking_pool.hpp"

namespace vl::link {

// 1 to 32 bytes of printable ASCII (space included), no quotation mark.
bool is_valid_ssid(std::string_view ssid);

struct SsidLookup {
    std::uint16_t port = WEB_PORT;
    std::chrono::milliseconds timeout{2000};  // connect, send and each receive
};

// The "ssid" of the Kelvo's status page (the last one when repeated), when it is a valid SSID.
// Blocking.
std::optional<std::string> lookup_device_ssid(const std::string& host, SsidLookup lookup = {});

// Asks the system to join the network `ssid`; the outcome is ignored. Blocking.
void reconnect_wifi(const std::string& ssid);

// The signal of the Wi-Fi access point in use, 0 to 255. Blocking.
std::optional<std::uint8_t> read_signal_quality();

// Body of the command get_signal_quality: the number as JSON, or null; never an error.
asio::awaitable<std::string> get_signal_quality(
    runtime::BlockingPool& pool = runtime::default_blocking_pool());

// The tool output parsers. `netsh wlan show interfaces`: the first line that begins with
// "Signal" and holds a ":" decides.
std::optional<std::uint8_t> parse_netsh_signal_quality(std::string_view output);
// `nmcli -t -f IN-USE,SIGNAL device wifi`: the first line marked in use ("*:NN") decides.
std::optional<std::uint8_t> parse_nmcli_signal_quality(std::string_view output);

}  // namespace vl::link
