/*
 * WinSock versions of the platform layer's socket calls. start_sockets runs once per process
 * before the other calls. Sockets open non-blocking so that connect_within can bound the connect
 * with WSAPoll. connect_within then switches them back to blocking for the reads and writes that
 * follow.
 */
#include <algorithm>
#include <utility>

#include "platform/os_error.hpp"
#include "platform/socket_calls.hpp"

namespace vl::platform::detail {
namespace {

using Clock = std::chrono::steady_clock;

std::string last_error() {
    return os_error_text(::WSAGetLastError());
}

SOCKET as_socket(NativeSocket socket) {
    return static_cast<SOCKET>(socket);
}

}  // namespace

// The static initializer runs WSAStartup at most once, and its result is remembered, so startup is
// never retried.
std::optional<std::string> start_sockets() {
    // WinSock must be started once per process before the first socket call.
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) return last_error();
    return std::nullopt;
}

std::expected<NativeSocket, std::string> open_stream_socket(int family) {
    // Not inherited by the programs the process starts.
    SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return std::unexpected(last_error());
    // Non-blocking, so connect returns at once with WSAEWOULDBLOCK instead of waiting on the
    // system's own timeout.
    u_long non_blocking = 1;
    // The socket is closed before returning the error, so the handle is not kept open.
    if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
        std::string error = last_error();
        ::closesocket(s);
        return std::unexpected(std::move(error));
    }
    return static_cast<NativeSocket>(s);
}

std::optional<std::string> connect_within(NativeSocket socket, const sockaddr* address,
                                          socklen_t length, std::chrono::milliseconds timeout) {
    const SOCKET s = as_socket(socket);
    // An immediate success skips the wait.
    if (::connect(s, address, length) != 0) {
        if (::WSAGetLastError() != WSAEWOULDBLOCK) return last_error();
        const auto deadline = Clock::now() + timeout;
        // Rounded up, so 0.4 ms left waits 1 ms rather than the 0 that WSAPoll treats as no wait
        // at all.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::string("connection timed out");
        // The socket becomes writable once the connect has finished, whether it succeeded or
        // failed.
        WSAPOLLFD entry{s, POLLWRNORM, 0};
        const int ready = ::WSAPoll(&entry, 1, static_cast<INT>(left.count()));
        if (ready == SOCKET_ERROR) return last_error();
        if (ready == 0) return std::string("connection timed out");
        // SO_ERROR tells which: zero for a connection, else the connect's error code.
        int error = 0;
        int size = sizeof error;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0)
            return last_error();
        if (error != 0) return os_error_text(error);
    }
    // Back to blocking, so later sends and receives wait, bounded only by any socket timeouts.
    u_long blocking = 0;
    if (::ioctlsocket(s, FIONBIO, &blocking) != 0) return last_error();
    return std::nullopt;
}

void close_socket(NativeSocket socket) {
    ::closesocket(as_socket(socket));
}

void set_socket_timeout(NativeSocket socket, int option, std::chrono::milliseconds timeout) {
    // For the WinSock timeout options zero means no timeout. A failure to set it is ignored.
    const DWORD ms = static_cast<DWORD>(timeout.count());
    (void)::setsockopt(as_socket(socket), SOL_SOCKET, option, reinterpret_cast<const char*>(&ms),
                       sizeof ms);
}

std::expected<std::size_t, std::string> send_some(NativeSocket socket, std::string_view bytes) {
    // send takes an int length, so each call hands over at most 1 GiB. The count sent may be
    // lower, and the caller sends the rest.
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30));
    const int sent = ::send(as_socket(socket), bytes.data(), chunk, 0);
    if (sent == SOCKET_ERROR) return std::unexpected(last_error());
    return static_cast<std::size_t>(sent);
}

std::expected<std::size_t, std::string> receive_some(NativeSocket socket, char* into,
                                                     std::size_t room) {
    const int chunk = static_cast<int>(std::min<std::size_t>(room, 1 << 30));
    // A result of 0 means the peer closed the connection.
    const int got = ::recv(as_socket(socket), into, chunk, 0);
    if (got == SOCKET_ERROR) return std::unexpected(last_error());
    return static_cast<std::size_t>(got);
}

}  // namespace vl::platform::detail
