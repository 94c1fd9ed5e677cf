// The Windows form of the scripted Kelvo: the same server over WinSock.
#include "fake_kelvo.hpp"

#include <winsock2.h>
// clang-format off
#include <windows.h>
// clang-format on

#include <stdexcept>
#include <utility>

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

namespace {

void wait_until_refused(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    for (int probe = 0; probe < 10000; ++probe) {
        SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        bool refused = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
                       ::WSAGetLastError() == WSAECONNREFUSED;
        ::closesocket(s);
        if (refused) return;
        ::Sleep(1);
    }
}

}  // namespace

void FakeKelvo::serve(int socket) {
    const SOCKET fd = static_cast<SOCKET>(socket);
    DWORD wait_ms = 10000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait_ms),
                 sizeof wait_ms);
    KelvoReply reply = answer([fd](char* buffer, std::size_t size) -> long {
        return ::recv(fd, buffer, static_cast<int>(size), 0);
    });
    if (reply.stop_listening) {
        // Closed before the reply goes out, so the client's next connect is refused.
        {
            std::lock_guard lock(mutex_);
            if (listener_ >= 0) ::closesocket(static_cast<SOCKET>(std::exchange(listener_, -1)));
        }
        // Wine closes the host socket only once the acceptor's poll lets go of it; a connect
        // in between is queued and then reset, so the reply waits until one is refused.
        wait_until_refused(port_);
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
