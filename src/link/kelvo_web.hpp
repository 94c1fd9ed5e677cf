#pragma once
// The Kelvo's web services. Every request shares one frame: hand-written HTTP/1.0 on a fresh
// connection, the whole answer read up to a cap, the head thrown away, the body kept as text.
// Each service below fixes its request, its error texts and how its answer is read; the
// callers keep only their checks. Blocking functions are jobs for the blocking pool.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "link/kelvo.hpp"

namespace vl::link {

// --- the frame ----------------------------------------------------------------------------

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

// Cuts the body out of a whole response by `rule`; none when no head end is found. The
// standard rule also trims the body.
std::optional<std::string> extract_body(std::string_view response, BodyRule rule);

// The body of a whole received answer, decoded as the request says; else
// "{read_error}stream did not contain valid UTF-8" or "Invalid HTTP response".
std::expected<std::string, std::string> answer_body(std::string received,
                                                    const DeviceRequest& request);

// Sends the request with the system's socket time-outs and answers the body text, or
// "Invalid address: {}", "Connection failed: {}", "Write failed: {}", "Read failed: {}" or
// "Invalid HTTP response".
std::expected<std::string, std::string> device_http_exchange(const DeviceRequest& request);

// --- the services -------------------------------------------------------------------------

// Where a service's request goes and how long each of its steps may take.
struct WebTarget {
    std::string host{DEFAULT_DEVICE_HOST};
    std::uint16_t port = WEB_PORT;
    std::chrono::milliseconds connect_timeout{3000};
    std::optional<std::chrono::milliseconds> send_timeout{std::chrono::milliseconds(3000)};
    std::optional<std::chrono::milliseconds> receive_timeout{std::chrono::milliseconds(3000)};
};

// A target whose connect, send and receive share one time-out.
WebTarget web_target(std::string host, std::uint16_t port, std::chrono::milliseconds timeout);

// The plain GET of the frame, on which the pages below build.
DeviceRequest get_request(const WebTarget& target, std::string path);

// The status page: the JSON record the pages show, the SSID and the reboot wait read from it.
DeviceRequest status_page_request(const WebTarget& target);
std::expected<std::string, std::string> get_status_page(const WebTarget& target);

// An endpoint of a CAN daemon's HTTP API, below "/api/"; `target.port` is the daemon's.
DeviceRequest can_endpoint_request(const WebTarget& target, std::string_view endpoint);
std::expected<std::string, std::string> get_can_endpoint(const WebTarget& target,
                                                         std::string_view endpoint);

// The version query: the upgrade page read with GET.
DeviceRequest version_request(const WebTarget& target);
std::expected<std::string, std::string> get_version(const WebTarget& target);

// The firmware upload: `image` is the body as it is sent, `sha256` its announced digest.
// Errors: "Write headers failed: {}", "Write firmware data failed: {}",
// "Read response failed: {}" besides the frame's.
DeviceRequest upload_request(const WebTarget& target, std::string image, std::string_view sha256);
std::expected<std::string, std::string> post_upload(const WebTarget& target, std::string image,
                                                    std::string_view sha256);

// The flash request; the Kelvo may restart before it answers, so its answer is not looked at.
DeviceRequest flash_request(const WebTarget& target, bool keep_settings);
std::expected<void, std::string> post_flash(const WebTarget& target, bool keep_settings);

// The device-name page, read by the connection task on its own executor.
struct DeviceNameRequest {
    std::uint16_t port = WEB_PORT;
    std::chrono::milliseconds connect_timeout{2000};
    std::chrono::milliseconds send_timeout{3000};  // for writing the whole request
    std::chrono::milliseconds read_timeout{3000};  // one deadline for the whole read
};
DeviceRequest device_names_request(std::string host, const DeviceNameRequest& request);

// The Kelvo's names for the bus IDs it exports. The host may be a name; a write error does
// not end the exchange, and what arrived by the read deadline is used. Any failure gives the
// empty map; nothing is logged.
asio::awaitable<std::map<std::string, std::string>> fetch_device_names(
    std::string host, DeviceNameRequest request = {});

// The device-name answer: a JSON array of {"busid","name"} objects or [busid, name] pairs;
// anything else makes the whole answer unusable. Later bus IDs win.
std::optional<std::map<std::string, std::string>> parse_device_names(std::string_view body);

}  // namespace vl::link
