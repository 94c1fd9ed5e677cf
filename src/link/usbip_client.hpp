#pragma once
// The client side of the Kelvo's USB/IP server and of its device-name page.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/connection_status.hpp"

namespace vl::link {

// --- device-list exchange ---------------------------------------------------------------

// Each limit is a deadline on one step, set when the step starts: the request write, the
// header read, and each device record's read and its interface records' read.
struct DevlistTimeouts {
    std::chrono::milliseconds write{3000};
    std::chrono::milliseconds header{5000};
    std::chrono::milliseconds device{5000};
    std::chrono::milliseconds interfaces{5000};
};

// Writes OP_REQ_DEVLIST and reads the reply on a connection the caller opened; the connection
// stays open either way. Counts are checked before the bytes they announce are read, so at most
// MAX_DEVLIST_REPLY_SIZE bytes are ever read or held.
asio::awaitable<std::expected<std::vector<UsbDevice>, std::string>> request_device_list(
    asio::ip::tcp::socket& socket, DevlistTimeouts timeouts = {});

// --- connection and device names ----------------------------------------------------------

// Opens a TCP connection to "{host}:{port}" (resolved as host and port) within `timeout`, the
// limit covering the whole attempt. Errors: "Connection to {} timed out" and
// "Failed to connect to {}: {}" with the address text.
asio::awaitable<std::expected<asio::ip::tcp::socket, std::string>> connect_usbip(
    std::string host, std::uint16_t port = USBIP_PORT,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

struct DeviceNameRequest {
    std::uint16_t port = WEB_PORT;
    std::chrono::milliseconds connect_timeout{2000};
    std::chrono::milliseconds send_timeout{3000};  // for writing the whole request
    std::chrono::milliseconds read_timeout{3000};  // one deadline for the whole read
};

// The Kelvo's names for the bus IDs it exports, from its device-name page. Any failure gives
// the empty map; nothing is logged.
asio::awaitable<std::map<std::string, std::string>> fetch_device_names(
    std::string host, DeviceNameRequest request = {});

// The device-name answer: a JSON array of {"busid","name"} objects or [busid, name] pairs;
// anything else makes the whole answer unusable. Later bus IDs win.
std::optional<std::map<std::string, std::string>> parse_device_names(std::string_view body);

}  // namespace vl::link
