#pragma once
// TCP keep-alive on an open socket: probing starts after `idle` without traffic and repeats
// every `interval`; the probe count stays the system's.
#include <chrono>
#include <expected>
#include <string>

namespace vl::platform {

// `socket` is the native handle; the error is the system's message for the failing call.
std::expected<void, std::string> enable_tcp_keepalive(int socket, std::chrono::seconds idle,
                                                      std::chrono::seconds interval);

}  // namespace vl::platform
