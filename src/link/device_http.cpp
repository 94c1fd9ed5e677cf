#include "link/device_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text.hpp"
#include "platform/os_error.hpp"

namespace vl::link {
namespace {

using Clock = std::chrono::steady_clock;
using Result = std::expected<std::string, std::string>;

class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family() const { return storage.ss_family; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// A dotted-decimal IPv4 address or a bracketed IPv6 address, a colon and a decimal port.
std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text) {
    const std::string invalid = "invalid socket address syntax";
    std::string_view host, port_text;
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
    if (port_text.empty() || port_text.front() == '+') return std::unexpected(invalid);
    auto port = common::parse_number<std::uint16_t>(port_text);
    if (!port) return std::unexpected(invalid);

    SocketAddress address;
    std::string host_text(host);
    if (v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
        if (::inet_pton(AF_INET6, host_text.c_str(), &in6->sin6_addr) != 1)
            return std::unexpected(invalid);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(*port);
        address.length = sizeof(sockaddr_in6);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&address.storage);
        if (::inet_pton(AF_INET, host_text.c_str(), &in4->sin_addr) != 1)
            return std::unexpected(invalid);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(*port);
        address.length = sizeof(sockaddr_in);
    }
    return address;
}

std::string error_text(int code) {
    // A socket time-out shows up as EAGAIN; say what it means.
    if (code == EAGAIN || code == EWOULDBLOCK) code = ETIMEDOUT;
    return platform::os_error_text(code);
}

// Connects `fd` (a non-blocking socket) within `timeout` and makes it blocking; none on
// success, else the failure's description.
std::optional<std::string> connect_within(int fd, const SocketAddress& address,
                                          std::chrono::milliseconds timeout) {
    if (::connect(fd, address.get(), address.length) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return error_text(errno);
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return std::string("connection timed out");
            pollfd entry{fd, POLLOUT, 0};
            int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return error_text(errno);
            if (ready == 0) return std::string("connection timed out");
            break;
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        if (error != 0) return error_text(error);
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return error_text(errno);
    return std::nullopt;
}

void set_timeout(int fd, int option, std::optional<std::chrono::milliseconds> timeout) {
    if (!timeout) return;
    auto ms = timeout->count();
    timeval value{};
    value.tv_sec = static_cast<time_t>(ms / 1000);
    value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    (void)::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);  // failure: go on without
}

// Every byte out, or the error's description.
std::optional<std::string> send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0) return error_text(errno);
        if (sent == 0) return std::string("failed to write whole buffer");
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return std::nullopt;
}

// Receives until the end of the stream or `cap` bytes; bytes beyond the cap stay unread.
std::expected<std::string, std::string> receive_all(int fd, std::size_t cap) {
    std::string buffer;
    std::size_t length = 0;
    buffer.resize(std::min<std::size_t>(cap, 16384));
    while (length < cap) {
        if (length == buffer.size()) buffer.resize(std::min(cap, buffer.size() * 2));
        ssize_t got = ::recv(fd, buffer.data() + length, buffer.size() - length, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(error_text(errno));
        if (got == 0) break;
        length += static_cast<std::size_t>(got);
    }
    buffer.resize(length);
    return buffer;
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

std::expected<std::string, std::string> device_http_exchange(const DeviceRequest& request) {
    const auto& variant = request.variant;
    std::string address_text = request.host + ":" + std::to_string(request.port);
    auto address = parse_socket_address(address_text);
    if (!address) return std::unexpected("Invalid address: " + address.error());

    Socket socket(::socket(address->family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.fd() < 0) return std::unexpected("Connection failed: " + error_text(errno));
    if (auto failed = connect_within(socket.fd(), *address, request.connect_timeout))
        return std::unexpected("Connection failed: " + *failed);

    if (variant.send_timeout_first) {
        set_timeout(socket.fd(), SO_SNDTIMEO, request.send_timeout);
        set_timeout(socket.fd(), SO_RCVTIMEO, request.receive_timeout);
    } else {
        set_timeout(socket.fd(), SO_RCVTIMEO, request.receive_timeout);
        set_timeout(socket.fd(), SO_SNDTIMEO, request.send_timeout);
    }

    if (variant.body_write_error) {
        if (auto failed = send_all(socket.fd(), format_request_head(request)))
            return std::unexpected(variant.write_error + *failed);
        if (auto failed = send_all(socket.fd(), request.body))
            return std::unexpected(*variant.body_write_error + *failed);
    } else if (auto failed = send_all(socket.fd(), format_device_request(request))) {
        return std::unexpected(variant.write_error + *failed);
    }

    auto received = receive_all(socket.fd(), request.cap);
    if (variant.ignore_answer) return std::string();
    if (!received) return std::unexpected(variant.read_error + received.error());

    std::string text;
    if (request.decoding == Decoding::Strict) {
        if (!common::is_valid_utf8(*received))
            return std::unexpected(variant.read_error + "stream did not contain valid UTF-8");
        text = std::move(*received);
    } else {
        text = common::utf8_lossy(*received);
    }

    auto body = extract_body(text, request.body_rule);
    if (!body) return std::unexpected(std::string("Invalid HTTP response"));
    return std::move(*body);
}

}  // namespace vl::link
