#pragma once
// An HTTPS server on 127.0.0.1 for the release-server tests: a certificate of the test CA (or
// of a CA that nothing trusts), fixed answers per path, and a count of requests per path.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vl::test {

struct TlsResponse {
    int status = 200;
    std::string reason = "OK";
    std::string body;
    // Sends this many body bytes, then holds the connection until the server stops.
    std::size_t stall_after = std::string::npos;
};

class TlsServer {
  public:
    enum class Certificate { Trusted, Untrusted };
    explicit TlsServer(Certificate certificate = Certificate::Trusted);
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    void route(const std::string& path, TlsResponse response);
    // "https://127.0.0.1:<port>/"
    std::string base_url() const;
    std::string url(std::string_view path) const {
        return base_url() + std::string(path.substr(1));
    }
    int hits(const std::string& path) const;

  private:
    void accept_loop();
    void serve(int fd);

    void* ctx_ = nullptr;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const TlsResponse>> routes_;
    std::map<std::string, int> hits_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

// True when this build's HTTPS client trusts the test CA.
constexpr bool kTestCaTrusted = VL_TEST_CA_TRUSTED != 0;

}  // namespace vl::test
