/*
 * Opens a TCP connection to a numeric address with a bounded connect, then uses it as a blocking
 * socket. connect builds "host:port", parses it without name lookup, and starts a non-blocking
 * connect that it waits on with poll until a deadline. It reads the outcome from SO_ERROR and
 * finally clears O_NONBLOCK, so the SO_SNDTIMEO and SO_RCVTIMEO time-outs govern later calls.
 * DeviceSocket owns the descriptor: a move hands it over and leaves -1 behind, and the destructor
 * closes it. send_all and receive_all loop over partial transfers and retry on EINTR.
 */
#include "firmware/device_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/text.hpp"
#include "platform/os_error.hpp"

namespace vl::firmware::detail {

namespace {

// "host:port" as a numeric socket address; no name lookup.
bool parse_socket_address(std::string_view text, sockaddr_storage& out, socklen_t& length) {
    std::memset(&out, 0, sizeof out);
    std::string_view host;
    std::string_view port;
    // Brackets mark IPv6 because its text contains colons. For IPv4, the last colon splits host
    // from port.
    bool v6 = text.starts_with('[');
    if (v6) {
        auto close = text.find("]:");
        if (close == text.npos) return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == text.npos) return false;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // A port is plain digits here: no sign.
    if (port.empty() || port.front() == '+') return false;
    auto number = common::parse_number<std::uint16_t>(port);
    if (!number) return false;
    // inet_pton needs a terminated string, so the view is copied.
    std::string host_text(host);
    if (v6) {
        // sockaddr_storage is large enough and aligned for either address type.
        auto& a = reinterpret_cast<sockaddr_in6&>(out);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(*number);
        if (inet_pton(AF_INET6, host_text.c_str(), &a.sin6_addr) != 1) return false;
        length = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(out);
        a.sin_family = AF_INET;
        a.sin_port = htons(*number);
        if (inet_pton(AF_INET, host_text.c_str(), &a.sin_addr) != 1) return false;
        length = sizeof a;
    }
    return true;
}

timeval to_timeval(std::chrono::milliseconds timeout) {
    // A zero time-out would mean none at all.
    auto ms = std::max<std::int64_t>(timeout.count(), 1);
    // Example: 1500 ms gives 1 s and 500000 µs.
    return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
}

std::string errno_text() {
    return platform::os_error_text(errno);
}

}  // namespace

std::expected<DeviceSocket, ConnectError> DeviceSocket::connect(std::string_view host,
                                                                std::uint16_t port,
                                                                std::chrono::milliseconds timeout) {
    // The host is checked by rebuilding the text form that parse_socket_address expects, so an
    // IPv6 host must already carry its brackets.
    std::string text = std::string(host) + ":" + std::to_string(port);
    sockaddr_storage address;
    socklen_t length = 0;
    if (!parse_socket_address(text, address, length))
        return std::unexpected(ConnectError{true, "invalid socket address syntax"});

    // Non-blocking, so connect returns at once and the time-out can be enforced with poll.
    int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(ConnectError{false, errno_text()});
    // Wrapping the descriptor here makes every early return below close it.
    DeviceSocket socket(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        // An immediate success skips the wait.
        if (errno != EINPROGRESS) return std::unexpected(ConnectError{false, errno_text()});
        pollfd waiter{fd, POLLOUT, 0};
        // The deadline is fixed once, so a poll interrupted by EINTR resumes with only the
        // remaining time.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            int ready =
                ::poll(&waiter, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return std::unexpected(ConnectError{false, errno_text()});
            if (ready == 0) return std::unexpected(ConnectError{false, "connection timed out"});
            break;
        }
        int error = 0;
        socklen_t size = sizeof error;
        // Writability only means the attempt has ended; SO_ERROR tells whether it succeeded.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        if (error != 0) return std::unexpected(ConnectError{false, platform::os_error_text(error)});
    }
    int flags = ::fcntl(fd, F_GETFL);
    // Returns the socket to blocking mode so the per-call time-outs apply.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return std::unexpected(ConnectError{false, errno_text()});
    return socket;
}

DeviceSocket::DeviceSocket(DeviceSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DeviceSocket::~DeviceSocket() {
    if (fd_ >= 0) ::close(fd_);
}

void DeviceSocket::set_send_timeout(std::chrono::milliseconds timeout) {
    timeval tv = to_timeval(timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void DeviceSocket::set_receive_timeout(std::chrono::milliseconds timeout) {
    timeval tv = to_timeval(timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

std::expected<void, std::string> DeviceSocket::send_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno_text());
        if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<std::string, std::string> DeviceSocket::receive_all(std::size_t cap) {
    // The buffer is sized to cap up front and shrunk to what arrived. Reading stops at cap even if
    // the peer has more.
    std::string buffer(cap, '\0');
    std::size_t filled = 0;
    while (filled < cap) {
        ssize_t n = ::recv(fd_, buffer.data() + filled, cap - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        // A receive time-out arrives here as an error, and the bytes received so far are dropped.
        if (n < 0) return std::unexpected(errno_text());
        // Zero means the peer closed its side.
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    buffer.resize(filled);
    return buffer;
}

}  // namespace vl::firmware::detail
