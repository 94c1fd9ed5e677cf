/*
 * Builds the Kelvo's HTTP/1.0 requests and runs them over a blocking TCP stream. Each service
 * fills a DeviceRequest from a WebTarget through get_request (post_request for POSTs) and passes
 * it to device_http_exchange. That function connects, sets the time-outs, sends the formatted
 * text, reads up to the cap and hands the bytes to answer_body. answer_body decodes by the
 * request's Decoding, then extract_body cuts the body out by its BodyRule. The ExchangeVariant
 * changes only the error prefixes, the split send, the time-out order and whether the answer is
 * examined.
 */
#include "link/kelvo_web.hpp"

#include "common/text.hpp"
#include "platform/tcp_stream.hpp"

namespace vl::link {
namespace {

// ipv6 records only that the text was bracketed; host holds the literal without its brackets.
struct SocketAddress {
    std::string host;
    bool ipv6 = false;
    std::uint16_t port = 0;
};

// A dotted-decimal IPv4 address or a bracketed IPv6 address, a colon and a decimal port; the
// system checks the host literal when it connects.
std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text) {
    const std::string invalid = "invalid socket address syntax";
    std::string_view host, port_text;
    // Only a leading bracket picks the IPv6 form; "::1:80" splits at its last colon into host
    // "::1" and port "80".
    bool v6 = !text.empty() && text.front() == '[';
    if (v6) {
        // For "[::1]:3240" the "]:" sits at index 4, so host is "::1" and the port text "3240"; a
        // bracket not followed by a colon fails.
        auto close = text.find("]:");
        if (close == std::string_view::npos) return std::unexpected(invalid);
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::unexpected(invalid);
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    // An empty port or a leading '+' is refused before parsing; the host is not checked here, so
    // ":80" passes with an empty host.
    if (port_text.empty() || port_text.front() == '+') return std::unexpected(invalid);
    auto port = common::parse_number<std::uint16_t>(port_text);
    if (!port) return std::unexpected(invalid);
    return SocketAddress{std::string(host), v6, *port};
}

}  // namespace

std::string format_request_head(const DeviceRequest& request) {
    std::string head;
    head.reserve(64 + request.path.size() + request.host.size());
    head.append(request.method).append(" ").append(request.path).append(" HTTP/1.0\r\n");
    head.append("Host: ").append(request.host).append("\r\n");
    for (const auto& [name, value] : request.extra_headers)
        head.append(name).append(": ").append(value).append("\r\n");
    if (request.connection_close) head.append("Connection: close\r\n");
    head.append("\r\n");
    return head;
}

std::string format_device_request(const DeviceRequest& request) {
    return format_request_head(request) + request.body;
}

// Both rules look for the CRLF blank line first; only the standard rule trims there and falls back
// to a bare LF blank line. For "HTTP/1.0 200 OK\r\n\r\n ok \n" Standard gives "ok" and CrlfOnly
// gives " ok \n".
std::optional<std::string> extract_body(std::string_view response, BodyRule rule) {
    auto end = response.find("\r\n\r\n");
    if (end != std::string_view::npos) {
        auto body = response.substr(end + 4);
        return std::string(rule == BodyRule::Standard ? common::trim(body) : body);
    }
    if (rule == BodyRule::CrlfOnly) return std::nullopt;
    end = response.find("\n\n");
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(common::trim(response.substr(end + 2)));
}

// Strict decoding fails on any invalid UTF-8 and keeps the bytes unchanged; lossy decoding
// replaces them and never fails. A missing head end fails without the variant's prefix.
std::expected<std::string, std::string> answer_body(std::string received,
                                                    const DeviceRequest& request) {
    std::string text;
    if (request.decoding == Decoding::Strict) {
        if (!common::is_valid_utf8(received))
            return std::unexpected(request.variant.read_error +
                                   "stream did not contain valid UTF-8");
        text = std::move(received);
    } else {
        text = common::utf8_lossy(received);
    }
    auto body = extract_body(text, request.body_rule);
    if (!body) return std::unexpected(std::string("Invalid HTTP response"));
    return std::move(*body);
}

std::expected<std::string, std::string> device_http_exchange(const DeviceRequest& request) {
    const auto& variant = request.variant;
    // The address is rebuilt as text and reparsed. Host "[fe80::1]" on port 80 gives host
    // "fe80::1" with ipv6 set, while a host name without a colon passes and is left to the
    // connect.
    std::string address_text = request.host + ":" + std::to_string(request.port);
    auto address = parse_socket_address(address_text);
    if (!address) return std::unexpected("Invalid address: " + address.error());

    auto socket = platform::TcpStream::connect(address->host, address->ipv6, address->port,
                                               request.connect_timeout);
    if (!socket) {
        // A connect failure the stream marks as an invalid address gets the same prefix as a
        // syntax failure.
        if (socket.error().invalid_address)
            return std::unexpected("Invalid address: " + socket.error().message);
        return std::unexpected("Connection failed: " + socket.error().message);
    }

    auto set_send = [&] {
        if (request.send_timeout) socket->set_send_timeout(*request.send_timeout);
    };
    auto set_receive = [&] {
        if (request.receive_timeout) socket->set_receive_timeout(*request.receive_timeout);
    };
    // The flag changes only the order of the two calls; an empty time-out is skipped.
    if (variant.send_timeout_first) {
        set_send();
        set_receive();
    } else {
        set_receive();
        set_send();
    }

    // Upload sets body_write_error, so head and body go in two sends and a body failure gets its
    // own prefix.
    if (variant.body_write_error) {
        if (auto failed = socket->send_all(format_request_head(request)))
            return std::unexpected(variant.write_error + *failed);
        if (auto failed = socket->send_all(request.body))
            return std::unexpected(*variant.body_write_error + *failed);
    } else if (auto failed = socket->send_all(format_device_request(request))) {
        return std::unexpected(variant.write_error + *failed);
    }

    // The receive runs even when the answer is ignored, and with ignore_answer the empty text
    // comes back even if the receive failed.
    auto received = socket->receive_all(request.cap);
    if (variant.ignore_answer) return std::string();
    if (!received) return std::unexpected(variant.read_error + received.error());
    return answer_body(std::move(*received), request);
}

// --- the services -------------------------------------------------------------------------

namespace {

std::string referer(const WebTarget& target) {
    return "http://" + target.host + "/";
}

// Replaces any headers with Content-Type, Content-Length and Referer in that order; Content-Length
// is measured before the body is moved in.
DeviceRequest post_request(const WebTarget& target, std::string_view path,
                           std::string_view content_type, std::string body) {
    DeviceRequest request = get_request(target, std::string(path));
    request.method = "POST";
    request.extra_headers = {
        {"Content-Type", std::string(content_type)},
        {"Content-Length", std::to_string(body.size())},
        {"Referer", referer(target)},
    };
    request.body = std::move(body);
    return request;
}

}  // namespace

WebTarget web_target(std::string host, std::uint16_t port, std::chrono::milliseconds timeout) {
    return WebTarget{std::move(host), port, timeout, timeout, timeout};
}

// Only the address and the time-outs come from the target; method, headers, cap, decoding, body
// rule and variant keep the DeviceRequest defaults.
DeviceRequest get_request(const WebTarget& target, std::string path) {
    DeviceRequest request;
    request.host = target.host;
    request.port = target.port;
    request.path = std::move(path);
    request.connect_timeout = target.connect_timeout;
    request.send_timeout = target.send_timeout;
    request.receive_timeout = target.receive_timeout;
    return request;
}

DeviceRequest status_page_request(const WebTarget& target) {
    return get_request(target, std::string(STATUS_PATH));
}

std::expected<std::string, std::string> get_status_page(const WebTarget& target) {
    return device_http_exchange(status_page_request(target));
}

DeviceRequest can_endpoint_request(const WebTarget& target, std::string_view endpoint) {
    return get_request(target, std::string(CAN_API_PREFIX) + std::string(endpoint));
}

std::expected<std::string, std::string> get_can_endpoint(const WebTarget& target,
                                                         std::string_view endpoint) {
    return device_http_exchange(can_endpoint_request(target, endpoint));
}

DeviceRequest version_request(const WebTarget& target) {
    return get_request(target, std::string(UPGRADE_PATH));
}

std::expected<std::string, std::string> get_version(const WebTarget& target) {
    return device_http_exchange(version_request(target));
}

DeviceRequest upload_request(const WebTarget& target, std::string image, std::string_view sha256) {
    DeviceRequest request =
        post_request(target, UPGRADE_PATH, "application/octet-stream", std::move(image));
    // Index 2 puts the digest after Content-Length and before Referer.
    request.extra_headers.insert(request.extra_headers.begin() + 2,
                                 {"X-Firmware-SHA256", std::string(sha256)});
    request.variant.write_error = "Write headers failed: ";
    request.variant.body_write_error = "Write firmware data failed: ";
    request.variant.read_error = "Read response failed: ";
    request.variant.send_timeout_first = true;
    return request;
}

std::expected<std::string, std::string> post_upload(const WebTarget& target, std::string image,
                                                    std::string_view sha256) {
    return device_http_exchange(upload_request(target, std::move(image), sha256));
}

DeviceRequest flash_request(const WebTarget& target, bool keep_settings) {
    DeviceRequest request =
        post_request(target, FLASH_PATH, "application/x-www-form-urlencoded",
                     keep_settings ? "keep_settings=true" : "keep_settings=false");
    // Connect and write failures still fail the flash; read, decoding and body failures do not.
    request.variant.ignore_answer = true;
    return request;
}

std::expected<void, std::string> post_flash(const WebTarget& target, bool keep_settings) {
    auto sent = device_http_exchange(flash_request(target, keep_settings));
    if (!sent) return std::unexpected(std::move(sent.error()));
    return {};
}

}  // namespace vl::link
