#pragma once
// The device-list exchange with the Kelvo's USB/IP server, on a connection opened by
// connect_usbip.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "link/connection_status.hpp"

namespace vl::link {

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

}  // namespace vl::link
