#pragma once
// Inside the platform layer only: the system calls behind TcpStream, one form a system.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/native_socket.hpp"

namespace vl::platform::detail {

// None once the system's socket layer can be used, else the failure's description.
std::optional<std::string> start_sockets();
// A non-blocking stream socket that the programs the process starts do not inherit.
std::expected<NativeSocket, std::string> open_stream_socket(int family);
// Connects `socket` within `timeout` and makes it blocking; none on success, else the
// failure's description.
std::optional<std::string> connect_within(NativeSocket socket, const sockaddr* address,
                                          socklen_t length, std::chrono::milliseconds timeout);
void close_socket(NativeSocket socket);
// SO_SNDTIMEO or SO_RCVTIMEO; a failure leaves the system's default.
void set_socket_timeout(NativeSocket socket, int option, std::chrono::milliseconds timeout);
// What one call moved (0 from receive_some: the end of the stream); an interrupted call is
// made again.
std::expected<std::size_t, std::string> send_some(NativeSocket socket, std::string_view bytes);
std::expected<std::size_t, std::string> receive_some(NativeSocket socket, char* into,
                                                     std::size_t room);

}  // namespace vl::platform::detail
