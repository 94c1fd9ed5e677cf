#pragma once
// A scripted Kelvo web server on 127.0.0.1: one request per connection, read whole (head and
// Content-Length body), answered by the script for "METHOD /path", every request recorded.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vl::test {

struct KelvoRequest {
    std::string method;
    std::string path;
    std::string head;  // request line and headers, up to the empty line
    std::string body;
};

struct KelvoReply {
    std::string bytes;            // sent as they are, then the connection is closed
    bool hang = false;            // send `bytes`, then keep the connection open until shutdown
    bool stop_listening = false;  // afterwards refuse every new connection
};

class FakeKelvo {
  public:
    using Script = std::function<KelvoReply(const KelvoRequest&)>;
    FakeKelvo();
    ~FakeKelvo();
    FakeKelvo(const FakeKelvo&) = delete;
    FakeKelvo& operator=(const FakeKelvo&) = delete;

    // `key` is "GET /cgi-bin/status.cgi" and the like; unscripted requests get a 404.
    void on(const std::string& key, Script script);
    void on(const std::string& key, const std::string& body);
    // Answers `key` with these bytes as they are.
    void reply(const std::string& key, std::string bytes, bool hang = false);
    std::uint16_t port() const { return port_; }
    std::vector<KelvoRequest> requests() const;
    std::vector<KelvoRequest> requests_to(const std::string& key) const;

    // "HTTP/1.0 200 OK\r\n...\r\n\r\n" + body
    static std::string http(std::string_view body, int status = 200);

  private:
    void accept_loop();
    void serve(int fd);
    // Reads one request through `receive` (bytes read into the buffer, 0 or less at the end or
    // on a failure), records it and answers what its script says.
    KelvoReply answer(const std::function<long(char*, std::size_t)>& receive);

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    std::map<std::string, Script> scripts_;
    std::vector<KelvoRequest> requests_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

// A loopback port on which nothing listens.
std::uint16_t unused_port();

// "HTTP/1.0 200 OK" with a JSON content type, then `body`.
inline std::string http_ok(std::string_view body) {
    return "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n" + std::string(body);
}

}  // namespace vl::test
