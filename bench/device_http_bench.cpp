// Cost of one status-page request on loopback (connect, send, read to the end, cut the body)
// and of cutting the body out of a full 64 KiB answer.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "link/kelvo_web.hpp"

namespace {

// Answers every connection with `response` once the request head has come, then closes.
class Responder {
  public:
    // The address is zeroed, so port 0 lets the kernel pick a free loopback port, which
    // getsockname reads back. The serving thread starts last, once port_ is set.
    explicit Responder(std::string response) : response_(std::move(response)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(listener_, 64);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Setting stop_ and then shutting the listener down makes a blocked accept4 fail on Linux, so
    // serve returns and join can finish. The listener is closed only after join, so the thread
    // never uses a closed descriptor.
    ~Responder() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

  private:
    void serve() {
        while (!stop_) {
            // Any accept failure ends serving, including the one the destructor causes.
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::string request;
            char chunk[4096];
            // The request is read only up to the blank line that ends its head. A closed or failed
            // read stops early, and the answer is sent anyway.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
                if (got <= 0) break;
                request.append(chunk, static_cast<std::size_t>(got));
            }
            (void)::send(fd, response_.data(), response_.size(), MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_WR);
            // After its own side is half-closed, the socket is drained until the client closes.
            // Closing a socket that still holds unread input can reset the connection and cut off
            // an answer the client is still reading.
            while (::recv(fd, chunk, sizeof chunk, 0) > 0) {
            }
            ::close(fd);
        }
    }

    std::string response_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    // Atomic because the destructor writes the flag on one thread while serve reads it on another.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_StatusPageExchange(benchmark::State& state) {
    // An HTTP/1.0 answer with no Content-Length, so the client finds the end of the body only when
    // the connection closes.
    Responder kelvo(
        "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n"
        "{\"ssid\":\"Velmorandi-Link\",\"clients\":1,\"uptime_secs\":3600,"
        "\"firmware_version\":\"1.4.2\",\"can_devices\":[{\"interface\":\"can0\","
        "\"name\":\"CAN Adapter 1\",\"bitrate\":500000,\"port\":8080}]}\n");
    // With no path set, the request targets the status page. The same request is reused on every
    // iteration, and each exchange opens a new connection.
    vl::link::DeviceRequest request;
    request.host = "127.0.0.1";
    request.port = kelvo.port();
    request.path = "/cgi-bin/status.cgi";
    for (auto _ : state) {
        auto body = vl::link::device_http_exchange(request);
        if (!body) state.SkipWithError(body.error().c_str());
        benchmark::DoNotOptimize(body);
    }
}
BENCHMARK(BM_StatusPageExchange)->UseRealTime();

void BM_CapSizedAnswerExchange(benchmark::State& state) {
    std::string head = "HTTP/1.0 200 OK\r\n\r\n";
    // The body fills the rest of the cap, so the whole answer, head included, is exactly
    // MAX_HTTP_RESPONSE_BYTES long: the largest answer the exchange is run against.
    Responder kelvo(head + std::string(vl::link::MAX_HTTP_RESPONSE_BYTES - head.size(), 'x'));
    vl::link::DeviceRequest request;
    request.host = "127.0.0.1";
    request.port = kelvo.port();
    for (auto _ : state) {
        auto body = vl::link::device_http_exchange(request);
        if (!body) state.SkipWithError(body.error().c_str());
        benchmark::DoNotOptimize(body);
    }
    // Throughput counts the whole answer, head included, once per iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(vl::link::MAX_HTTP_RESPONSE_BYTES));
}
BENCHMARK(BM_CapSizedAnswerExchange)->UseRealTime();

void BM_ExtractBodyFrom64KiB(benchmark::State& state) {
    // The head ends in a bare "\n\n" rather than "\r\n\r\n", so the Standard rule is measured on a
    // head with LF-only line endings.
    std::string response = "HTTP/1.0 200 OK\nServer: kelvo\n\n" + std::string(65000, 'b') + "\n";
    for (auto _ : state) {
        auto body = vl::link::extract_body(response, vl::link::BodyRule::Standard);
        benchmark::DoNotOptimize(body);
    }
}
BENCHMARK(BM_ExtractBodyFrom64KiB);

}  // namespace

BENCHMARK_MAIN();
