#pragma once
#include <cstdint>

namespace vl::platform {

// A socket's native handle as asio hands it out: a descriptor, or a Windows SOCKET.
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

}  // namespace vl::platform
