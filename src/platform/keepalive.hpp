#pragma once
// TCP keep-alive on an open socket: probing starts after `idle` without traffic and repeats
// every `interval`; the probe count stays the system's.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace vl::platform {

// The socket's native handle as asio hands it out: a descriptor, or a Windows SOCKET.
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

// The error is the system's message for the failing call.
std::expected<void, std::string> enable_tcp_keepalive(NativeSocket socket,
                                                      std::chrono::seconds idle,
                                                      std::chrono::seconds interval);

}  // namespace vl::platform
