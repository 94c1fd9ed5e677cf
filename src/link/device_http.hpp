#pragma once
// The one frame of the hand-written HTTP/1.0 requests to the Kelvo: a fresh connection per
// request, the whole answer read up to a cap, the head thrown away, the body kept as text.
// Blocking: run it as a job on the blocking pool.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "link/kelvo.hpp"

namespace vl::link {

enum class Decoding { Strict, Lossy };
enum class BodyRule { Standard, CrlfOnly };

struct DeviceRequest {
    std::string host{DEFAULT_DEVICE_HOST};
    std::uint16_t port = WEB_PORT;
    std::string method = "GET";
    std::string path = "/";
    std::vector<std::pair<std::string, std::string>> extra_headers;
    bool connection_close = true;
    std::string body;
    std::chrono::milliseconds connect_timeout{3000};
    std::optional<std::chrono::milliseconds> send_timeout{std::chrono::milliseconds(3000)};
    std::optional<std::chrono::milliseconds> receive_timeout{std::chrono::milliseconds(3000)};
    std::size_t cap = MAX_HTTP_RESPONSE_BYTES;
    Decoding decoding = Decoding::Strict;
    BodyRule body_rule = BodyRule::Standard;
};

// The request text exactly as it is sent.
std::string format_device_request(const DeviceRequest& request);

// Answers the body text, or "Invalid address: {}", "Connection failed: {}", "Write failed: {}",
// "Read failed: {}" or "Invalid HTTP response".
std::expected<std::string, std::string> device_http_exchange(const DeviceRequest& request);

// Cuts the body out of a whole response by `rule`; none when no head end is found.
std::optional<std::string> extract_body(std::string_view response, BodyRule rule);

}  // namespace vl::link
