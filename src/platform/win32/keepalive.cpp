/*
 * Turns on TCP keepalive for a socket and sets its idle time and probe interval, given in seconds
 * and passed to WinSock in milliseconds.
 */
#include "platform/keepalive.hpp"

#include <winsock2.h>

#include <mstcpip.h>

#include "platform/os_error.hpp"

namespace vl::platform {

// NativeSocket is cast straight to SOCKET, so both must be the same width.
static_assert(sizeof(NativeSocket) == sizeof(SOCKET));

std::expected<void, std::string> enable_tcp_keepalive(NativeSocket native,
                                                      std::chrono::seconds idle,
                                                      std::chrono::seconds interval) {
    const auto socket = static_cast<SOCKET>(native);
    const BOOL on = TRUE;
    if (::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on),
                     sizeof on) != 0)
        return std::unexpected(os_error_text(::WSAGetLastError()));
    // SO_KEEPALIVE switches probes on, and SIO_KEEPALIVE_VALS then sets their timings for this
    // socket only.
    tcp_keepalive values{};
    values.onoff = 1;
    // For example, 30 s idle becomes 30000 ms. A ULONG holds up to about 49 days of milliseconds.
    values.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(idle).count());
    values.keepaliveinterval = static_cast<ULONG>(std::chrono::milliseconds(interval).count());
    DWORD returned = 0;
    if (::WSAIoctl(socket, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned,
                   nullptr, nullptr) != 0)
        return std::unexpected(os_error_text(::WSAGetLastError()));
    return {};
}

}  // namespace vl::platform
