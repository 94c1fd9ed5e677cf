#pragma once
// The pages' road to the Kelvo's status page and to the HTTP API of its CAN daemons: the body
// comes back untouched, as one JSON string.
#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "link/kelvo.hpp"
#include "link/kelvo_web.hpp"
#include "runtime/blocking_pool.hpp"

namespace vl::app {

// Where the requests go. The Kelvo's own values by default; tests point them at loopback.
struct KelvoAddress {
    std::string host{link::DEFAULT_DEVICE_HOST};
    std::uint16_t web_port = link::WEB_PORT;
    // The TCP ports serving the CAN API ports 8080 and 8081.
    std::array<std::uint16_t, 2> can_ports{link::CAN_PORT_DEFAULT, link::CAN_PORT_SECOND};
    // Connect, send and receive time-out of each request.
    std::chrono::milliseconds timeout{3000};
};

std::string invalid_port_error();

// The requests of the two jobs, as they are sent.
link::DeviceRequest status_page_request(const KelvoAddress& address = {});
link::DeviceRequest can_endpoint_request(const std::string& endpoint, std::uint16_t port,
                                         const KelvoAddress& address = {});

// Blocking jobs: the trimmed body or the exchange's error text.
std::expected<std::string, std::string> fetch_status_page(const KelvoAddress& address = {});
std::expected<std::string, std::string> fetch_can_endpoint(const std::string& endpoint,
                                                           std::uint16_t port,
                                                           const KelvoAddress& address = {});

// Command bodies, as the dispatcher calls them: the Kelvo's own address, the program's pool.
// They answer the body as a JSON string text, or the error text for the page.
//
// g++ 12 destroys twice a temporary of a class type with a destructor that lives in a co_await
// expression (an argument made on the spot, a default argument): pass named values only.
asio::awaitable<std::expected<std::string, std::string>> fetch_kelvo_status();
asio::awaitable<std::expected<std::string, std::string>> fetch_can_api(
    std::string endpoint, std::optional<std::uint16_t> port);

// The same against another address and pool.
asio::awaitable<std::expected<std::string, std::string>> fetch_kelvo_status(
    KelvoAddress address, runtime::BlockingPool& pool);
asio::awaitable<std::expected<std::string, std::string>> fetch_can_api(
    std::string endpoint, std::optional<std::uint16_t> port, KelvoAddress address,
    runtime::BlockingPool& pool);

}  // namespace vl::app
