#pragma once
// A TCP server on 127.0.0.1 that plays a scripted session on every connection it accepts,
// one connection after another, on a thread of its own. Sessions use blocking calls; the
// server's destructor shuts the listening and the current socket down, so a session blocked
// in a read ends too.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>

namespace vl::test {

class LoopbackServer {
  public:
    using Session = std::function<void(asio::ip::tcp::socket&)>;

    explicit LoopbackServer(Session session);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }
    asio::ip::tcp::endpoint endpoint() const;
    // Connections accepted so far.
    int connections() const { return connections_.load(); }

  private:
    void run();

    Session session_;
    asio::io_context context_;
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    int current_fd_ = -1;
    std::thread thread_;
};

// Blocking helpers for sessions (and for tests reading what a client left on a socket).
// Up to `size` bytes; fewer only when the stream ends or fails first.
std::string read_exactly(asio::ip::tcp::socket& socket, std::size_t size);
// Everything until the peer closes (or the socket fails).
std::string read_until_closed(asio::ip::tcp::socket& socket);
// Writes all bytes; false when the peer has gone.
bool write_all(asio::ip::tcp::socket& socket, std::span<const std::uint8_t> bytes);
bool write_all(asio::ip::tcp::socket& socket, std::string_view bytes);

}  // namespace vl::test
