/*
 * Builds a blocking TCP connection from an address literal. The host is parsed without any name
 * lookup, and a socket is opened and connected within the time-out through the per-system calls.
 * The stream owns the socket from then on. Sends go through write_whole, and receives fill a
 * growing buffer until the end of the stream or a cap.
 */
#include "platform/tcp_stream.hpp"

#include <algorithm>
#include <utility>

#include "platform/socket_calls.hpp"
#include "platform/write_whole.hpp"

namespace vl::platform {
namespace {

// Room for either family, with the length of the one actually filled.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// A literal of the family asked for; anything else is no address.
std::optional<SocketAddress> parse_address(const std::string& host, bool ipv6, std::uint16_t port) {
    SocketAddress address;
    void* ip = nullptr;
    if (ipv6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        ip = &in6->sin6_addr;
        address.length = sizeof(sockaddr_in6);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&address.storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        ip = &in4->sin_addr;
        address.length = sizeof(sockaddr_in);
    }
    if (::inet_pton(address.storage.ss_family, host.c_str(), ip) != 1) return std::nullopt;
    return address;
}

}  // namespace

std::expected<TcpStream, TcpConnectError> TcpStream::connect(const std::string& host, bool ipv6,
                                                             std::uint16_t port,
                                                             std::chrono::milliseconds timeout) {
    if (auto failed = detail::start_sockets())
        return std::unexpected(TcpConnectError{false, std::move(*failed)});
    auto address = parse_address(host, ipv6, port);
    if (!address) return std::unexpected(TcpConnectError{true, "invalid socket address syntax"});
    auto socket = detail::open_stream_socket(address->storage.ss_family);
    if (!socket) return std::unexpected(TcpConnectError{false, std::move(socket.error())});
    // Owned before the connect, so every later failure return closes the socket through the
    // destructor.
    TcpStream stream(*socket);
    if (auto failed =
            detail::connect_within(*socket, reinterpret_cast<const sockaddr*>(&address->storage),
                                   address->length, timeout))
        return std::unexpected(TcpConnectError{false, std::move(*failed)});
    // The moved-from local has open_ false, so its destruction closes nothing.
    return stream;
}

TcpStream::TcpStream(TcpStream&& other) noexcept
    : socket_(other.socket_), open_(std::exchange(other.open_, false)) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
    if (this != &other) {
        // Closes the socket this stream owned before taking over; the source is left closed, so
        // only one owner ever closes it.
        if (open_) detail::close_socket(socket_);
        socket_ = other.socket_;
        open_ = std::exchange(other.open_, false);
    }
    return *this;
}

TcpStream::~TcpStream() {
    if (open_) detail::close_socket(socket_);
}

void TcpStream::set_send_timeout(std::chrono::milliseconds timeout) {
    detail::set_socket_timeout(socket_, SO_SNDTIMEO, timeout);
}

void TcpStream::set_receive_timeout(std::chrono::milliseconds timeout) {
    detail::set_socket_timeout(socket_, SO_RCVTIMEO, timeout);
}

std::optional<std::string> TcpStream::send_all(std::string_view data) {
    return detail::write_whole(
        data, [this](std::string_view rest) { return detail::send_some(socket_, rest); });
}

std::expected<std::string, std::string> TcpStream::receive_all(std::size_t cap) {
    std::string buffer;
    std::size_t length = 0;
    // Starts at the smaller of cap and 16 KiB and doubles up to cap: cap 50000 grows 16384, 32768,
    // 50000; cap 0 skips the loop and returns empty.
    buffer.resize(std::min<std::size_t>(cap, 16384));
    while (length < cap) {
        // Grows only when full, so each receive asks for the free space up to the cap.
        if (length == buffer.size()) buffer.resize(std::min(cap, buffer.size() * 2));
        auto got = detail::receive_some(socket_, buffer.data() + length, buffer.size() - length);
        if (!got) return std::unexpected(std::move(got.error()));
        // 0 is the end of the stream.
        if (*got == 0) break;
        length += *got;
    }
    buffer.resize(length);
    return buffer;
}

}  // namespace vl::platform
