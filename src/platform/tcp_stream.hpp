#pragma once
// A blocking TCP connection whose connect, send and receive are bounded by the system's own
// time-outs. For jobs on the blocking pool.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/native_socket.hpp"

namespace vl::platform {

struct TcpConnectError {
    bool invalid_address = false;  // the host is no IPv4 or IPv6 literal
    std::string message;           // "invalid socket address syntax", "connection timed out"
                                   // or the system's text
};

class TcpStream {
  public:
    // `host` is a dotted-decimal IPv4 address, or an IPv6 address without brackets when
    // `ipv6` is set. The whole connect is bounded by `timeout`.
    static std::expected<TcpStream, TcpConnectError> connect(const std::string& host, bool ipv6,
                                                             std::uint16_t port,
                                                             std::chrono::milliseconds timeout);

    TcpStream(TcpStream&& other) noexcept;
    TcpStream& operator=(TcpStream&& other) noexcept;
    ~TcpStream();

    // A failure leaves the system's default; the exchange goes on without.
    void set_send_timeout(std::chrono::milliseconds timeout);
    void set_receive_timeout(std::chrono::milliseconds timeout);

    // Every byte out, or the error's description.
    std::optional<std::string> send_all(std::string_view data);
    // Until the end of the stream or `cap` bytes; bytes beyond the cap stay unread.
    std::expected<std::string, std::string> receive_all(std::size_t cap);

  private:
    explicit TcpStream(NativeSocket socket) : socket_(socket), open_(true) {}
    NativeSocket socket_{};
    bool open_ = false;
};

}  // namespace vl::platform
