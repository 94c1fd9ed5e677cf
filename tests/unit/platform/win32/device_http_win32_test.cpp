/*
 * Tests device_http_exchange against a loopback Peer that runs on its own thread. The Peer accepts
 * one connection, keeps the request head up to the blank line, writes a scripted answer and shuts
 * its sending side, or stays silent, then drains until the client closes. Each test builds its
 * request with loopback and checks the body, the exact head sent, the size cap, the receive
 * time-out or the error text.
 */
#include "link/kelvo_web.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <thread>

// The HTTP frame to the Kelvo over WinSock, against a loopback peer that reads the request
// head and answers scripted bytes (or nothing).
namespace vl::link {
namespace {

using namespace std::chrono_literals;

class Peer {
  public:
    // Port 0 lets the system pick a free loopback port, read back with port().
    explicit Peer(std::string answer, bool answer_at_all = true)
        : acceptor_(context_, {asio::ip::address_v4::loopback(), 0}) {
        thread_ = std::thread([this, answer = std::move(answer), answer_at_all] {
            std::error_code ec;
            asio::ip::tcp::socket socket(context_);
            acceptor_.accept(socket, ec);
            // Closing the acceptor in the destructor makes a pending accept fail, so the thread
            // still ends when no client came.
            if (ec) return;
            // request_ holds what was read, at least the head up to the blank line.
            asio::read_until(socket, asio::dynamic_buffer(request_), "\r\n\r\n", ec);
            if (answer_at_all) {
                asio::write(socket, asio::buffer(answer), ec);
                // Shutting the sending side gives the client end of file after the answer.
                socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
            }
            char sink[256];
            // Keeps the socket open, so the client, not the peer, ends the exchange.
            while (!ec)
                socket.read_some(asio::buffer(sink), ec);  // until the client closes
        });
    }
    // join waits for a connected client to close, so the Peer must outlive the exchange it serves.
    ~Peer() {
        std::error_code ec;
        acceptor_.close(ec);
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    const std::string& request() const { return request_; }

  private:
    asio::io_context context_;
    asio::ip::tcp::acceptor acceptor_;
    std::string request_;
    std::thread thread_;
};

DeviceRequest loopback(std::uint16_t port) {
    DeviceRequest request;
    request.host = "127.0.0.1";
    request.port = port;
    request.path = "/cgi-bin/status.cgi";
    request.connect_timeout = 2s;
    request.send_timeout = 2s;
    request.receive_timeout = 2s;
    return request;
}

// A body padded with spaces and CRLF comes back trimmed, and the request head must match byte for
// byte.
TEST(DeviceHttpWin32, SendsTheRequestAndAnswersTheTrimmedBody) {
    std::string body;
    std::string sent;
    {
        Peer peer(
            "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n  {\"ssid\":\"K\"}\r\n");
        auto request = loopback(peer.port());
        auto answer = device_http_exchange(request);
        ASSERT_TRUE(answer) << answer.error();
        body = *answer;
        sent = peer.request();
    }
    EXPECT_EQ(body, "{\"ssid\":\"K\"}");
    EXPECT_EQ(sent,
              "GET /cgi-bin/status.cgi HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

TEST(DeviceHttpWin32, ReadsNoMoreThanTheCap) {
    const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
    Peer peer(head + std::string(100000, 'x'));
    auto answer = device_http_exchange(loopback(peer.port()));
    ASSERT_TRUE(answer) << answer.error();
    // The cap counts the whole response: the head here is 19 bytes, so the body is
    // MAX_HTTP_RESPONSE_BYTES - 19 bytes long.
    EXPECT_EQ(answer->size(), MAX_HTTP_RESPONSE_BYTES - head.size());
}

TEST(DeviceHttpWin32, ASilentPeerFailsAtTheReceiveTimeOut) {
    Peer peer("", /*answer_at_all=*/false);
    auto request = loopback(peer.port());
    request.receive_timeout = 300ms;
    const auto started = std::chrono::steady_clock::now();
    auto answer = device_http_exchange(request);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("Read failed: ")) << answer.error();
    EXPECT_TRUE(answer.error().ends_with(" (os error 10060)")) << answer.error();
    // A loose bound that only catches a read that ignores the 300 ms time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(DeviceHttpWin32, RefusedConnectionsAndBadAddressesFail) {
    // The acceptor closes at the end of this scope, so its port most likely has no listener and
    // the connection is refused.
    std::uint16_t closed;
    {
        asio::io_context context;
        asio::ip::tcp::acceptor gone(context, {asio::ip::address_v4::loopback(), 0});
        closed = gone.local_endpoint().port();
    }
    auto refused = device_http_exchange(loopback(closed));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Connection failed: ")) << refused.error();
    EXPECT_TRUE(refused.error().ends_with(" (os error 10061)")) << refused.error();

    // Hosts must be numeric IPv4: a name, an octet out of range, an IPv6 literal and an empty host
    // all give the same text before any connection.
    for (const char* host : {"localhost", "127.0.0.256", "::1", ""}) {
        auto request = loopback(closed);
        request.host = host;
        auto answer = device_http_exchange(request);
        ASSERT_FALSE(answer) << host;
        EXPECT_EQ(answer.error(), "Invalid address: invalid socket address syntax") << host;
    }
}

}  // namespace
}  // namespace vl::link
