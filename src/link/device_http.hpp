#pragma once
// The one frame of the hand-written HTTP/1.0 requests to the Kelvo: a fresh connection per
// request, the whole answer read up to a cap, the head thrown away, the body kept as text.
// Blocking: run it as a job on the blocking pool.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "link/kelvo.hpp"

namespace vl::link {

enum class Decoding { Strict, Lossy };
enum class BodyRule { Standard, CrlfOnly };

// Where the firmware upload and flash requests leave the common frame.
struct ExchangeVariant {
    // Prefixes of the error texts of the send and receive steps.
    std::string write_error = "Write failed: ";
    std::string read_error = "Read failed: ";
    // When set, the head goes by its own send first and the body by a second one, whose
    // failure is reported with this prefix.
    std::optional<std::string> body_write_error;
    // Sets the send time-out before the receive time-out.
    bool send_timeout_first = false;
    // Reads the answer as usual but drops it unexamined: no receive, decoding or body error
    // fails the request, which then answers the empty text.
    bool ignore_answer = false;
};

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
    ExchangeVariant variant;
};

// The request head exactly as it is sent (everything before the body).
std::string format_request_head(const DeviceRequest& request);
// The request text exactly as it is sent: the head, then the body.
std::string format_device_request(const DeviceRequest& request);

// Answers the body text, or "Invalid address: {}", "Connection failed: {}", "Write failed: {}",
// "Read failed: {}" or "Invalid HTTP response".
std::expected<std::string, std::string> device_http_exchange(const DeviceRequest& request);

// Cuts the body out of a whole response by `rule`; none when no head end is found. The
// standard rule also trims the body.
std::optional<std::string> extract_body(std::string_view response, BodyRule rule);

}  // namespace vl::link
