/*
 * Turns on TCP keep-alive for a socket through Linux's idle and interval options.
 */
#include "platform/keepalive.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/os_error.hpp"

namespace vl::platform {

std::expected<void, std::string> enable_tcp_keepalive(int socket, std::chrono::seconds idle,
                                                      std::chrono::seconds interval) {
    auto set = [socket](int level, int name, int value) {
        return ::setsockopt(socket, level, name, &value, sizeof value) == 0;
    };
    // The calls stop at the first failure, whose errno becomes the error; both durations are
    // seconds narrowed to int, and TCP_KEEPCNT is left alone.
    if (!set(SOL_SOCKET, SO_KEEPALIVE, 1) ||
        !set(IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(idle.count())) ||
        !set(IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(interval.count())))
        return std::unexpected(os_error_text(errno));
    return {};
}

}  // namespace vl::platform
