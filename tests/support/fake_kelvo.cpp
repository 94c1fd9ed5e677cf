#include "fake_kelvo.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <utility>

#include "test_support.hpp"

namespace vl::test {

std::uint16_t unused_port() {
    std::uint16_t port = 0;
    ::close(listen_loopback(port, "fake Kelvo"));
    return port;
}

FakeKelvo::FakeKelvo() {
    std::signal(SIGPIPE, SIG_IGN);
    listener_ = listen_loopback(port_, "fake Kelvo");
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeKelvo::~FakeKelvo() {
    stopping_ = true;
    acceptor_.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(mutex_);
        connections.swap(connections_);
    }
    for (auto& t : connections)
        t.join();
    if (listener_ >= 0) ::close(listener_);
}

void FakeKelvo::on(const std::string& key, Script script) {
    std::lock_guard lock(mutex_);
    scripts_[key] = std::move(script);
}

void FakeKelvo::on(const std::string& key, const std::string& body) {
    on(key, [reply = http(body)](const KelvoRequest&) { return KelvoReply{reply}; });
}

std::string FakeKelvo::http(std::string_view body, int status) {
    return "HTTP/1.0 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n\r\n" +
           std::string(body);
}

std::vector<KelvoRequest> FakeKelvo::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<KelvoRequest> FakeKelvo::requests_to(const std::string& key) const {
    std::vector<KelvoRequest> out;
    for (auto& r : requests())
        if (r.method + " " + r.path == key) out.push_back(r);
    return out;
}

void FakeKelvo::accept_loop() {
    while (!stopping_) {
        int listener;
        {
            std::lock_guard lock(mutex_);
            listener = listener_;
        }
        if (listener < 0) {
            ::usleep(10000);
            continue;
        }
        pollfd waiter{listener, POLLIN, 0};
        if (::poll(&waiter, 1, 10) <= 0) continue;
        std::lock_guard lock(mutex_);
        if (listener_ < 0) continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

void FakeKelvo::serve(int fd) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    KelvoReply reply = answer(
        [fd](char* buffer, std::size_t size) -> long { return ::recv(fd, buffer, size, 0); });
    if (reply.stop_listening) {
        // Closed before the reply goes out, so the client's next connect is refused.
        std::lock_guard lock(mutex_);
        // shutdown() stops the listening at once, even while poll() still holds the socket.
        if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
        ::close(std::exchange(listener_, -1));
    }
    std::string_view out = reply.bytes;
    while (!out.empty()) {
        ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        out.remove_prefix(static_cast<std::size_t>(n));
    }
    while (reply.hang && !stopping_)
        ::usleep(10000);
    ::close(fd);
}

}  // namespace vl::test
