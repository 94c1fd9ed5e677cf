#include "platform/tcp_stream.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <utility>

#include "platform/os_error.hpp"

namespace vl::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::string last_error() {
    return os_error_text(::WSAGetLastError());
}

// WinSock must be started once per process before the first socket call.
bool winsock_started() {
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

// Connects `s` (a non-blocking socket) within `timeout` and makes it blocking; none on
// success, else the failure's description.
std::optional<std::string> connect_within(SOCKET s, const sockaddr* address, int length,
                                          std::chrono::milliseconds timeout) {
    if (::connect(s, address, length) != 0) {
        if (::WSAGetLastError() != WSAEWOULDBLOCK) return last_error();
        const auto deadline = Clock::now() + timeout;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::string("connection timed out");
        WSAPOLLFD entry{s, POLLWRNORM, 0};
        const int ready = ::WSAPoll(&entry, 1, static_cast<INT>(left.count()));
        if (ready == SOCKET_ERROR) return last_error();
        if (ready == 0) return std::string("connection timed out");
        int error = 0;
        int size = sizeof error;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0)
            return last_error();
        if (error != 0) return os_error_text(error);
    }
    u_long blocking = 0;
    if (::ioctlsocket(s, FIONBIO, &blocking) != 0) return last_error();
    return std::nullopt;
}

void set_timeout(SOCKET s, int option, std::chrono::milliseconds timeout) {
    const DWORD ms = static_cast<DWORD>(timeout.count());
    (void)::setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), sizeof ms);
}

}  // namespace

std::expected<TcpStream, TcpConnectError> TcpStream::connect(const std::string& host, bool ipv6,
                                                             std::uint16_t port,
                                                             std::chrono::milliseconds timeout) {
    if (!winsock_started()) return std::unexpected(TcpConnectError{false, last_error()});
    sockaddr_storage storage{};
    int length = 0;
    if (ipv6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        if (::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) != 1)
            return std::unexpected(TcpConnectError{true, "invalid socket address syntax"});
        in6->sin6_family = AF_INET6;
        in6->sin6_port = ::htons(port);
        length = sizeof(sockaddr_in6);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
        if (::inet_pton(AF_INET, host.c_str(), &in4->sin_addr) != 1)
            return std::unexpected(TcpConnectError{true, "invalid socket address syntax"});
        in4->sin_family = AF_INET;
        in4->sin_port = ::htons(port);
        length = sizeof(sockaddr_in);
    }
    // Not inherited by the programs the process starts.
    SOCKET s = ::WSASocketW(storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return std::unexpected(TcpConnectError{false, last_error()});
    TcpStream stream(static_cast<NativeSocket>(s));
    u_long non_blocking = 1;
    if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0)
        return std::unexpected(TcpConnectError{false, last_error()});
    if (auto failed =
            connect_within(s, reinterpret_cast<const sockaddr*>(&storage), length, timeout))
        return std::unexpected(TcpConnectError{false, *failed});
    return stream;
}

TcpStream::TcpStream(TcpStream&& other) noexcept
    : socket_(other.socket_), open_(std::exchange(other.open_, false)) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
    if (this != &other) {
        if (open_) ::closesocket(static_cast<SOCKET>(socket_));
        socket_ = other.socket_;
        open_ = std::exchange(other.open_, false);
    }
    return *this;
}

TcpStream::~TcpStream() {
    if (open_) ::closesocket(static_cast<SOCKET>(socket_));
}

void TcpStream::set_send_timeout(std::chrono::milliseconds timeout) {
    set_timeout(static_cast<SOCKET>(socket_), SO_SNDTIMEO, timeout);
}

void TcpStream::set_receive_timeout(std::chrono::milliseconds timeout) {
    set_timeout(static_cast<SOCKET>(socket_), SO_RCVTIMEO, timeout);
}

std::optional<std::string> TcpStream::send_all(std::string_view data) {
    const auto s = static_cast<SOCKET>(socket_);
    while (!data.empty()) {
        const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30));
        const int sent = ::send(s, data.data(), chunk, 0);
        if (sent == SOCKET_ERROR) return last_error();
        if (sent == 0) return std::string("failed to write whole buffer");
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return std::nullopt;
}

std::expected<std::string, std::string> TcpStream::receive_all(std::size_t cap) {
    const auto s = static_cast<SOCKET>(socket_);
    std::string buffer;
    std::size_t length = 0;
    buffer.resize(std::min<std::size_t>(cap, 16384));
    while (length < cap) {
        if (length == buffer.size()) buffer.resize(std::min(cap, buffer.size() * 2));
        const int room = static_cast<int>(std::min<std::size_t>(buffer.size() - length, 1 << 30));
        const int got = ::recv(s, buffer.data() + length, room, 0);
        if (got == SOCKET_ERROR) return std::unexpected(last_error());
        if (got == 0) break;
        length += static_cast<std::size_t>(got);
    }
    buffer.resize(length);
    return buffer;
}

}  // namespace vl::platform
