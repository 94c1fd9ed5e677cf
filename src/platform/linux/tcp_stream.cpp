#include "platform/tcp_stream.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/os_error.hpp"

namespace vl::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::string error_text(int code) {
    // A socket time-out shows up as EAGAIN; say what it means.
    if (code == EAGAIN || code == EWOULDBLOCK) code = ETIMEDOUT;
    return os_error_text(code);
}

// Connects `fd` (a non-blocking socket) within `timeout` and makes it blocking; none on
// success, else the failure's description.
std::optional<std::string> connect_within(int fd, const sockaddr* address, socklen_t length,
                                          std::chrono::milliseconds timeout) {
    if (::connect(fd, address, length) != 0) {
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
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        if (error != 0) return error_text(error);
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return error_text(errno);
    return std::nullopt;
}

void set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
    auto ms = timeout.count();
    timeval value{};
    value.tv_sec = static_cast<time_t>(ms / 1000);
    value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    (void)::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

}  // namespace

std::expected<TcpStream, TcpConnectError> TcpStream::connect(const std::string& host, bool ipv6,
                                                             std::uint16_t port,
                                                             std::chrono::milliseconds timeout) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (ipv6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        if (::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) != 1)
            return std::unexpected(TcpConnectError{true, "invalid socket address syntax"});
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
        if (::inet_pton(AF_INET, host.c_str(), &in4->sin_addr) != 1)
            return std::unexpected(TcpConnectError{true, "invalid socket address syntax"});
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        length = sizeof(sockaddr_in);
    }
    int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(TcpConnectError{false, error_text(errno)});
    TcpStream stream(fd);
    if (auto failed =
            connect_within(fd, reinterpret_cast<const sockaddr*>(&storage), length, timeout))
        return std::unexpected(TcpConnectError{false, *failed});
    return stream;
}

TcpStream::TcpStream(TcpStream&& other) noexcept
    : socket_(other.socket_), open_(std::exchange(other.open_, false)) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
    if (this != &other) {
        if (open_) ::close(socket_);
        socket_ = other.socket_;
        open_ = std::exchange(other.open_, false);
    }
    return *this;
}

TcpStream::~TcpStream() {
    if (open_) ::close(socket_);
}

void TcpStream::set_send_timeout(std::chrono::milliseconds timeout) {
    set_timeout(socket_, SO_SNDTIMEO, timeout);
}

void TcpStream::set_receive_timeout(std::chrono::milliseconds timeout) {
    set_timeout(socket_, SO_RCVTIMEO, timeout);
}

std::optional<std::string> TcpStream::send_all(std::string_view data) {
    while (!data.empty()) {
        ssize_t sent = ::send(socket_, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0) return error_text(errno);
        if (sent == 0) return std::string("failed to write whole buffer");
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return std::nullopt;
}

std::expected<std::string, std::string> TcpStream::receive_all(std::size_t cap) {
    std::string buffer;
    std::size_t length = 0;
    buffer.resize(std::min<std::size_t>(cap, 16384));
    while (length < cap) {
        if (length == buffer.size()) buffer.resize(std::min(cap, buffer.size() * 2));
        ssize_t got = ::recv(socket_, buffer.data() + length, buffer.size() - length, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(error_text(errno));
        if (got == 0) break;
        length += static_cast<std::size_t>(got);
    }
    buffer.resize(length);
    return buffer;
}

}  // namespace vl::platform
