/*
 * Linux system calls behind TcpStream. Sockets are opened non-blocking and close-on-exec,
 * connected with a poll-bounded wait, and then switched to blocking. After that, sends and
 * receives are bounded only by the SO_SNDTIMEO and SO_RCVTIMEO time-outs, whose expiry is reported
 * as a time-out rather than as EAGAIN. Calls interrupted by a signal are made again.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.hpp"
#include "platform/socket_calls.hpp"

namespace vl::platform::detail {
namespace {

using Clock = std::chrono::steady_clock;

std::string error_text(int code) {
    // A socket time-out shows up as EAGAIN; say what it means.
    if (code == EAGAIN || code == EWOULDBLOCK) code = ETIMEDOUT;
    return os_error_text(code);
}

}  // namespace

std::optional<std::string> start_sockets() {
    return std::nullopt;  // nothing to start here
}

std::expected<NativeSocket, std::string> open_stream_socket(int family) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(error_text(errno));
    return fd;
}

std::optional<std::string> connect_within(int fd, const sockaddr* address, socklen_t length,
                                          std::chrono::milliseconds timeout) {
    if (::connect(fd, address, length) != 0) {
        // EINTR counts as in progress: the connect goes on in the kernel, so its outcome is waited
        // for the same way as EINPROGRESS.
        if (errno != EINPROGRESS && errno != EINTR) return error_text(errno);
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            // The deadline is fixed once, so a poll repeated after EINTR only spends what is left,
            // and rounding up keeps a remainder under 1 ms polling instead of failing early; e.g.
            // a 1500 ms timeout with 400 ms gone polls for 1100 ms.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return std::string("connection timed out");
            pollfd entry{fd, POLLOUT, 0};
            int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return error_text(errno);
            if (ready == 0) return std::string("connection timed out");
            break;
        }
        // Writability only says the attempt ended; SO_ERROR tells whether it succeeded, e.g.
        // ECONNREFUSED.
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        if (error != 0) return error_text(error);
    }
    // Back to blocking, so later sends and receives wait up to the time-outs that
    // set_socket_timeout sets.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return error_text(errno);
    return std::nullopt;
}

void close_socket(int fd) {
    ::close(fd);
}

void set_socket_timeout(int fd, int option, std::chrono::milliseconds timeout) {
    auto ms = timeout.count();
    timeval value{};
    // Split into seconds and microseconds: 2500 ms becomes 2 s and 500000 µs.
    value.tv_sec = static_cast<time_t>(ms / 1000);
    value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    (void)::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

std::expected<std::size_t, std::string> send_some(int fd, std::string_view bytes) {
    for (;;) {
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0) return std::unexpected(error_text(errno));
        return static_cast<std::size_t>(sent);
    }
}

std::expected<std::size_t, std::string> receive_some(int fd, char* into, std::size_t room) {
    for (;;) {
        ssize_t got = ::recv(fd, into, room, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(error_text(errno));
        return static_cast<std::size_t>(got);
    }
}

}  // namespace vl::platform::detail
