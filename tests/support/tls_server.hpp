#pragma once
// An HTTPS server on 127.0.0.1 for the release-server tests: a certificate of the test CA (or
// of a CA that nothing trusts, or of the test CA for another name), fixed answers per path, and
// a count of requests per path. The Windows tests reach the same server in a Linux helper
// process.
#include <atomic>
#include <chrono>
#include <condition_variable>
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
    // Sends the body one byte at a time, this far apart (zero: at once).
    std::chrono::milliseconds trickle{0};
    // Header lines ("Name: value\r\n" each) sent after the status line.
    std::string headers = {};
    // Reads the request and holds the connection without answering.
    bool silent = false;
    // Closes the connection where it would hold it.
    bool hang_up = false;
};

class TlsServer {
  public:
    enum class Certificate { Trusted, Untrusted, WrongName };
    explicit TlsServer(Certificate certificate = Certificate::Trusted);
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    void route(const std::string& path, TlsResponse response);
    // "https://127.0.0.1:<port>/"; on Windows "https://localhost:<port>/", as Wine matches no
    // address in a certificate's names.
    std::string base_url() const;
    std::string url(std::string_view path) const {
        return base_url() + std::string(path.substr(1));
    }
    int hits(const std::string& path) const;

  private:
#ifdef _WIN32
    std::string call(const std::string& command) const;
    std::uintptr_t control_ = ~std::uintptr_t{0};
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
#else
    void accept_loop();
    void serve(int fd);
    // Waits up to `limit` for the server to stop; true once it is stopping.
    bool stopped_within(std::chrono::milliseconds limit);

    void* ctx_ = nullptr;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::condition_variable stop_signal_;
    std::map<std::string, std::shared_ptr<const TlsResponse> > routes_;
    std::map<std::string, int> hits_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
#endif
};

// True when this build's HTTPS client trusts the test CA.
constexpr bool kTestCaTrusted = VL_TEST_CA_TRUSTED != 0;

}  // namespace vl::test
