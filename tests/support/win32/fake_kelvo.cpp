// The Windows form of the scripted Kelvo: the same server over WinSock.
#include "fake_kelvo.hpp"

#include <winsock2.h>
// clang-format off
#include <windows.h>
// clang-format on

#include <stdexcept>
#include <utility>

#include "common/text.hpp"
#include "test_support.hpp"

namespace vl::test {

std::uint16_t unused_port() {
    std::uint16_t port = 0;
    ::closesocket(static_cast<SOCKET>(listen_loopback(port, "fake Kelvo")));
    return port;
}

FakeKelvo::FakeKelvo() {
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
    if (listener_ >= 0) ::closesocket(static_cast<SOCKET>(listener_));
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
            ::Sleep(10);
            continue;
        }
        WSAPOLLFD waiter{static_cast<SOCKET>(listener), POLLRDNORM, 0};
        if (::WSAPoll(&waiter, 1, 10) <= 0) continue;
        std::lock_guard lock(mutex_);
        if (listener_ < 0) continue;
        SOCKET fd = ::accept(static_cast<SOCKET>(listener_), nullptr, nullptr);
        if (fd == INVALID_SOCKET) continue;
        connections_.emplace_back([this, fd] { serve(static_cast<int>(fd)); });
    }
}

void FakeKelvo::serve(int socket) {
    const SOCKET fd = static_cast<SOCKET>(socket);
    DWORD wait_ms = 10000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait_ms),
                 sizeof wait_ms);
    std::string data;
    char buffer[65536];
    std::size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        int n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    KelvoRequest request;
    if (head_end != std::string::npos) {
        request.head = data.substr(0, head_end);
        request.body = data.substr(head_end + 4);
        std::size_t length = 0;
        auto at = request.head.find("\r\nContent-Length: ");
        if (at != std::string::npos) {
            auto end = request.head.find("\r\n", at + 2);
            length =
                common::parse_number<std::size_t>(
                    request.head.substr(at + 18, end == std::string::npos ? end : end - at - 18))
                    .value_or(0);
        }
        while (request.body.size() < length) {
            int n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.body.append(buffer, static_cast<std::size_t>(n));
        }
        auto space = request.head.find(' ');
        auto second = request.head.find(' ', space + 1);
        request.method = request.head.substr(0, space);
        request.path = request.head.substr(space + 1, second - space - 1);
    }
    Script script;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        auto it = scripts_.find(request.method + " " + request.path);
        if (it != scripts_.end()) script = it->second;
    }
    KelvoReply reply = script ? script(request) : KelvoReply{http("not found", 404)};
    if (reply.stop_listening) {
        // Closed before the reply goes out, so the client's next connect is refused.
        std::lock_guard lock(mutex_);
        // shutdown() stops the listening at once, even while poll() still holds the socket.
        if (listener_ >= 0) {
            ::shutdown(static_cast<SOCKET>(listener_), SD_BOTH);
            ::closesocket(static_cast<SOCKET>(std::exchange(listener_, -1)));
        }
    }
    std::string_view out = reply.bytes;
    while (!out.empty()) {
        int n = ::send(fd, out.data(), static_cast<int>(out.size()), 0);
        if (n <= 0) break;
        out.remove_prefix(static_cast<std::size_t>(n));
    }
    while (reply.hang && !stopping_)
        ::Sleep(10);
    ::closesocket(fd);
}

}  // namespace vl::test
