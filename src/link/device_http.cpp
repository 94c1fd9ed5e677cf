/*
 * Builds a plain HTTP/1.0 request to the Kelvo, sends it over a fresh TCP connection, reads the
 * whole answer up to a cap and returns its body. device_http_exchange runs in order: address
 * check, connect, time-outs, send, receive, decode, then cutting out the body. Each step's failure
 * answers a prefixed text, and the request's ExchangeVariant supplies the prefixes and a few step
 * orders.
 */
#include "link/device_http.hpp"

#include "common/text.hpp"
#include "platform/tcp_stream.hpp"

namespace vl::link {
namespace {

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
    // A leading bracket marks IPv6: "[fe80::1]:80" gives host "fe80::1" and port 80.
    bool v6 = !text.empty() && text.front() == '[';
    if (v6) {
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
    // An empty port text or one starting with a plus sign is refused before number parsing.
    if (port_text.empty() || port_text.front() == '+') return std::unexpected(invalid);
    auto port = common::parse_number<std::uint16_t>(port_text);
    if (!port) return std::unexpected(invalid);
    return SocketAddress{std::string(host), v6, *port};
}

}  // namespace

std::string format_request_head(const DeviceRequest& request) {
    std::string head;
    head.reserve(64 + request.path.size() + request.host.size());
    // The request line comes first, then Host, then the extra headers in vector order, and a blank
    // line ends the head.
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

std::optional<std::string> extract_body(std::string_view response, BodyRule rule) {
    auto end = response.find("\r\n\r\n");
    if (end != std::string_view::npos) {
        auto body = response.substr(end + 4);
        // Standard trims the body, while CrlfOnly keeps it byte for byte. For "HTTP/1.0 200
        // OK\r\n\r\n ok \n", Standard gives "ok" and CrlfOnly gives " ok \n".
        return std::string(rule == BodyRule::Standard ? common::trim(body) : body);
    }
    if (rule == BodyRule::CrlfOnly) return std::nullopt;
    // A head ending in bare newlines is accepted only under the standard rule, and that body is
    // always trimmed.
    end = response.find("\n\n");
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(common::trim(response.substr(end + 2)));
}

std::expected<std::string, std::string> device_http_exchange(const DeviceRequest& request) {
    const auto& variant = request.variant;
    std::string address_text = request.host + ":" + std::to_string(request.port);
    auto address = parse_socket_address(address_text);
    if (!address) return std::unexpected("Invalid address: " + address.error());

    auto socket = platform::TcpStream::connect(address->host, address->ipv6, address->port,
                                               request.connect_timeout);
    if (!socket) {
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
    if (variant.send_timeout_first) {
        set_send();
        set_receive();
    } else {
        set_receive();
        set_send();
    }

    if (variant.body_write_error) {
        if (auto failed = socket->send_all(format_request_head(request)))
            return std::unexpected(variant.write_error + *failed);
        if (auto failed = socket->send_all(request.body))
            return std::unexpected(*variant.body_write_error + *failed);
    } else if (auto failed = socket->send_all(format_device_request(request))) {
        return std::unexpected(variant.write_error + *failed);
    }

    // The answer is read up to cap bytes even when ignore_answer is set; only the result is
    // dropped.
    auto received = socket->receive_all(request.cap);
    if (variant.ignore_answer) return std::string();
    if (!received) return std::unexpected(variant.read_error + received.error());

    std::string text;
    if (request.decoding == Decoding::Strict) {
        // Strict decoding fails on any invalid byte, using the read-error prefix; lossy decoding
        // replaces such bytes instead.
        if (!common::is_valid_utf8(*received))
            return std::unexpected(variant.read_error + "stream did not contain valid UTF-8");
        text = std::move(*received);
    } else {
        text = common::utf8_lossy(*received);
    }

    auto body = extract_body(text, request.body_rule);
    // A response with no head end answers this fixed text, whatever prefixes the variant sets.
    if (!body) return std::unexpected(std::string("Invalid HTTP response"));
    return std::move(*body);
}

}  // namespace vl::link
