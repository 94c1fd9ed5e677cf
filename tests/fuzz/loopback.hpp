#pragma once
// A loopback server for the fuzz targets of the readers that fetch over TCP: each connection
// gets the request head read, then the reply set last, and the end of the stream.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace vl::fuzz {

class LoopbackServer {
  public:
    LoopbackServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        port_ = ntohs(address.sin_port);
        std::thread([this] { serve(); }).detach();
    }

    std::uint16_t port() const { return port_; }

    // The reply of the next connection; call before the client connects.
    void set_reply(std::string_view reply) {
        std::lock_guard lock(mutex_);
        reply_ = reply;
    }

    // The request head of the last connection served.
    std::string last_request() {
        std::lock_guard lock(mutex_);
        return request_;
    }

  private:
    void serve() {
        for (;;) {
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::string reply;
            {
                std::lock_guard lock(mutex_);
                reply = reply_;
            }
            std::string request;
            char chunk[1024];
            while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
                ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
                if (n <= 0) break;
                request.append(chunk, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lock(mutex_);
                request_ = request;
            }
            std::string_view left = reply;
            while (!left.empty()) {
                ssize_t n = ::send(client, left.data(), left.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                left.remove_prefix(static_cast<std::size_t>(n));
            }
            ::shutdown(client, SHUT_WR);
            ::close(client);
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::string reply_;
    std::string request_;
};

}  // namespace vl::fuzz
