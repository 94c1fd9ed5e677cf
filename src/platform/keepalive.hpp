#pragma once
// TCP keep-alive on an open socket: probing starts after `idle` without traffic and repeats
// every `interval`; the probe count stays the system's.
#include <chrono>
#include <expected>
#include <string>

#include "platform/native_socket.hpp"

namespace vl::platform {

// The error is the system's message for the failing call.
std::expected<void, std::string> enable_tcp_keepalive(NativeSocket socket,
                                                      std::chrono::seconds idle,
                                                      std::chrono::seconds interval);

}  // namespace vl::platform
