#pragma once
// A blocking TCP connection to the Kelvo's web server for the firmware requests, with the
// connect time-out on the attempt and send/receive time-outs on each call. Error texts are
// descriptions; the callers put them into their own messages.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vl::firmware::detail {

struct ConnectError {
    bool bad_address = false;  // the address text is not a numeric socket address
    std::string description;
};

class DeviceSocket {
  public:
    // `host` must be a numeric IPv4 address, or an IPv6 address in square brackets.
    static std::expected<DeviceSocket, ConnectError> connect(std::string_view host,
                                                             std::uint16_t port,
                                                             std::chrono::milliseconds timeout);
    DeviceSocket(DeviceSocket&& other) noexcept;
    DeviceSocket& operator=(DeviceSocket&&) = delete;
    ~DeviceSocket();

    // Failures to set a time-out are ignored.
    void set_send_timeout(std::chrono::milliseconds timeout);
    void set_receive_timeout(std::chrono::milliseconds timeout);

    std::expected<void, std::string> send_all(std::string_view bytes);
    // Receives until the peer ends the stream or `cap` bytes have come.
    std::expected<std::string, std::string> receive_all(std::size_t cap);

  private:
    explicit DeviceSocket(int fd) : fd_(fd) {}
    int fd_ = -1;
};

inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

}  // namespace vl::firmware::detail
