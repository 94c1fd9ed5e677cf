#pragma once
// The client side of the Kelvo's USB/IP server and of its device-name page.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "link/connection_status.hpp"

namespace vl::link {

// --- device-list exchange ---------------------------------------------------------------

struct DevlistTimeouts {
    std::chrono::milliseconds write{5000};
    std::chrono::milliseconds header{5000};
    std::chrono::milliseconds device{5000};
    std::chrono::milliseconds interfaces{5000};
};

// Writes OP_REQ_DEVLIST and reads the reply on a connection the caller opened; the connection
// stays open either way.
asio::awaitable<std::expected<std::vector<UsbDevice>, std::string>> request_device_list(
    asio::ip::tcp::socket& socket, DevlistTimeouts timeouts = {});

// --- connection and device names ----------------------------------------------------------

}  // namespace vl::link
