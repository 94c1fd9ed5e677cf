#pragma once
// Opening TCP connections to the Kelvo on the io_context: the USB/IP connection, and the
// connect step of the device-name page.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include "link/kelvo.hpp"

namespace vl::link {

struct TcpConnectOutcome {
    std::optional<asio::ip::tcp::socket> socket;
    std::error_code error;  // set when the attempt failed before the time-out
};

// Resolves and connects within `timeout`; no socket and no error means the time-out passed.
asio::awaitable<TcpConnectOutcome> connect_within(const std::string& host, std::uint16_t port,
                                                  std::chrono::milliseconds timeout);

// Opens a TCP connection to "{host}:{port}" (resolved as host and port) within `timeout`, the
// limit covering the whole attempt. Errors: "Connection to {} timed out" and
// "Failed to connect to {}: {}" with the address text.
asio::awaitable<std::expected<asio::ip::tcp::socket, std::string>> connect_usbip(
    std::string host, std::uint16_t port = USBIP_PORT,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

}  // namespace vl::link
