// An abstract Unix socket stands for the named mutex: binding it creates the name, EADDRINUSE
// means it exists; it vanishes with the process that holds it.
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

namespace vl::platform {
namespace {

constexpr std::size_t kMaxRequest = 1024;

// Abstract address: a NUL, then the name and the user id.
socklen_t make_address(std::string_view name, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::string text(name);
    text += '.';
    text += std::to_string(::getuid());
    const std::size_t size = std::min(text.size(), sizeof address.sun_path - 1);
    std::memcpy(address.sun_path + 1, text.data(), size);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
}

void ask_to_show(const sockaddr_un& address, socklen_t size, std::string_view title) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0) {
        std::string request = "show ";
        request += title;
        request += '\n';
        (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
}

}  // namespace

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> InstanceLock::accept_request() const {
    if (fd_ < 0) return std::nullopt;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return std::nullopt;
    // Abstract names carry no file permissions: serve only launches by the same user.
    ucred peer{};
    socklen_t peer_size = sizeof peer;
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0 ||
        peer.uid != ::getuid()) {
        ::close(client);
        return std::nullopt;
    }
    std::string request;
    char buffer[256];
    // A launch writes its whole request at once and leaves; a silent peer gets 1 s.
    while (request.size() < kMaxRequest && request.find('\n') == std::string::npos) {
        pollfd ready{client, POLLIN, 0};
        if (::poll(&ready, 1, 1000) <= 0) break;
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(client);
    const auto end = request.find('\n');
    if (end == std::string::npos || !request.starts_with("show ")) return std::nullopt;
    return request.substr(5, end - 5);
}

std::variant<InstanceLock, AlreadyRunning> acquire_single_instance(std::string_view name,
                                                                   std::string_view window_title) {
    sockaddr_un address{};
    const socklen_t size = make_address(name, address);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return InstanceLock();
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
        const int error = errno;
        ::close(fd);
        if (error != EADDRINUSE) return InstanceLock();
        ask_to_show(address, size, window_title);
        return AlreadyRunning{};
    }
    // Without a listener the name is still ours: later launches stop, they just show nothing.
    (void)::listen(fd, 8);
    return InstanceLock(fd);
}

}  // namespace vl::platform
