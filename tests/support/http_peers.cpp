#include "http_peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace vl::test {
namespace {

// Binding port 0 lets the system choose, and getsockname then reports the chosen port back into
// port; on any failure the socket is closed before the throw.
int bound_loopback_listener(int backlog, std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("listen on loopback failed");
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Returns false on a timeout or error as well as when nothing is readable.
bool wait_readable(int fd, int timeout_ms) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, timeout_ms) > 0;
}

// The head up to its empty line and as many body bytes as Content-Length announces; what has
// come when the peer stops sending for a while otherwise.
std::string read_request(int fd) {
    std::string request;
    std::size_t wanted = std::string::npos;
    char chunk[65536];
    // wanted stays npos until the head is complete, then becomes the head's length plus the
    // body's. A head ending at byte 100 with Content-Length: 5 stops the read at 105 bytes.
    while (request.size() < wanted) {
        // A 2 s pause ends the read, so a client that sends too little, or no length, is still
        // answered.
        if (!wait_readable(fd, 2000)) break;
        ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        request.append(chunk, static_cast<std::size_t>(got));
        if (wanted == std::string::npos) {
            auto end = request.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            std::size_t body = 0;
            auto header = request.find("\r\nContent-Length: ");
            // Only a header before the empty line counts, so the same text inside a body is
            // ignored; the name must match this spelling and case.
            if (header != std::string::npos && header < end)
                body = std::stoul(request.substr(header + 18));
            wanted = end + 4 + body;
        }
    }
    return request;
}

void send_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t sent = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) return;
        done += static_cast<std::size_t>(sent);
    }
}

}  // namespace

ScriptedServer::ScriptedServer(ServerScript script) : script_(std::move(script)) {
    listener_ = bound_loopback_listener(16, port_);
    // The pipe lets the destructor wake serve() out of its poll without touching the listener.
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    thread_ = std::thread([this] { serve(); });
}

ScriptedServer::ScriptedServer(std::string response, ConnectionEnd end)
    : ScriptedServer(ServerScript{[response](const std::string&) { return response; }, end}) {}

ScriptedServer::~ScriptedServer() {
    // One byte on the pipe makes serve() return at its next poll; kept connections are closed only
    // after the thread has been joined.
    char stop = 1;
    (void)::write(stop_pipe_[1], &stop, 1);
    thread_.join();
    for (int fd : kept_)
        ::close(fd);
    ::close(listener_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
}

std::vector<std::string> ScriptedServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void ScriptedServer::serve() {
    for (;;) {
        pollfd entries[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        // Waits without a limit; only the pipe or a poll failure ends the loop.
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The stop byte is checked before accepting, so a pending connection is not served once
        // stopping has begun.
        if (entries[1].revents) return;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept is skipped, and the loop polls again.
        if (fd < 0) continue;
        ++connections_;
        std::string request = read_request(fd);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        // The script gets the raw request, head and body together.
        send_all(fd, script_.respond(request));
        switch (script_.end) {
            // SHUT_WR sends a FIN after the response, so the client sees the end of the body.
            case ConnectionEnd::Close:
                ::shutdown(fd, SHUT_WR);
                // Wait for the peer to close, so the close is an orderly one on both sides.
                while (wait_readable(fd, 2000)) {
                    char sink[4096];
                    if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
                }
                ::close(fd);
                break;
            case ConnectionEnd::Reset: {
                // Linger on with a zero time makes close() drop the connection with a reset
                // instead of a FIN.
                linger hard{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                ::close(fd);
                break;
            }
            case ConnectionEnd::KeepOpen:
                // Left open until the destructor, so the client sees neither an end nor a reset.
                kept_.push_back(fd);
                break;
        }
    }
}

FullBacklogListener::FullBacklogListener() {
    // A backlog of 0 keeps the accept queue as short as the system allows; nothing ever accepts
    // from it.
    listener_ = bound_loopback_listener(0, port_);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    // Non-blocking connects are made until one fails to complete within 200 ms. There are up to 8
    // tries, and if all 8 complete, the queue never filled.
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        pollfd entry{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        // A connect has completed when the socket is writable with no pending error; such
        // connections stay open in fillers_ to keep the queue occupied.
        if (::poll(&entry, 1, 200) == 1 &&
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
            fillers_.push_back(fd);
            continue;
        }
        ::close(fd);  // this one got no answer: the queue is full
        return;
    }
    throw std::runtime_error("the listener's queue never filled");
}

FullBacklogListener::~FullBacklogListener() {
    for (int fd : fillers_)
        ::close(fd);
    ::close(listener_);
}

IdleListener::IdleListener() {
    // Listens but never accepts, so connections wait in the queue without an answer.
    listener_ = bound_loopback_listener(16, port_);
}

IdleListener::~IdleListener() {
    ::close(listener_);
}

// The listener is closed right away, leaving a port on which connects are refused until something
// else binds it.
std::uint16_t unused_loopback_port() {
    std::uint16_t port = 0;
    int fd = bound_loopback_listener(1, port);
    ::close(fd);
    return port;
}

}  // namespace vl::test
