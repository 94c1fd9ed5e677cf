/*
 * Runs the scripted Kelvo's socket side: a loopback listener, an acceptor thread that starts one
 * thread per connection, and a shutdown that wakes and joins them all. Each connection thread
 * hands its reads to answer() and sends back the reply it returns. mutex_ guards the listener's
 * shutdown, stopping_ and the connection list, and stopped_ releases connections that a hanging
 * reply holds open once the destructor runs.
 */
#include "fake_kelvo.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <utility>

#include "test_support.hpp"

namespace vl::test {

// Binds a loopback listener only to learn a free port, then closes it at once, so connects to that
// port are refused until something else takes it.
std::uint16_t unused_port() {
    std::uint16_t port = 0;
    ::close(listen_loopback(port, "fake Kelvo"));
    return port;
}

FakeKelvo::FakeKelvo() {
    // Ignored so that writing to a peer that has gone away fails with an error instead of ending
    // the test process.
    std::signal(SIGPIPE, SIG_IGN);
    listener_ = listen_loopback(port_, "fake Kelvo");
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeKelvo::~FakeKelvo() {
    {
        std::lock_guard lock(mutex_);
        // Set under the same mutex that the acceptor and the hang waiters check, so none of them
        // misses it.
        stopping_ = true;
        // Wakes the acceptor's accept(); the socket is closed only once nobody uses it.
        ::shutdown(listener_, SHUT_RDWR);
    }
    stopped_.notify_all();
    acceptor_.join();
    // The acceptor is joined first, so no thread can be added to the list after it is taken here.
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(mutex_);
        connections.swap(connections_);
    }
    for (auto& t : connections)
        t.join();
    ::close(listener_);
}

void FakeKelvo::accept_loop() {
    for (;;) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // Interrupted or aborted accepts are retried; any other failure ends the loop.
        if (fd < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
        if (fd < 0) return;  // shut down: by the destructor, or by a script's stop_listening
        std::lock_guard lock(mutex_);
        // Checked under the lock, so a connection accepted during the destructor's shutdown is
        // closed instead of being started after the list has been taken.
        if (stopping_) {
            ::close(fd);
            return;
        }
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

void FakeKelvo::serve(int fd) {
    // A 10 s receive timeout keeps a client that never finishes its request from holding the
    // thread: recv then fails, and answer() stops reading.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    KelvoReply reply = answer(
        [fd](char* buffer, std::size_t size) -> long { return ::recv(fd, buffer, size, 0); });
    if (reply.stop_listening) {
        // Before the reply goes out, so that the client's next connect is refused.
        std::lock_guard lock(mutex_);
        ::shutdown(listener_, SHUT_RDWR);
    }
    std::string_view out = reply.bytes;
    while (!out.empty()) {
        ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        out.remove_prefix(static_cast<std::size_t>(n));
    }
    // Held until the destructor sets stopping_ and notifies, so the client sees the connection
    // stay open.
    if (reply.hang) {
        std::unique_lock lock(mutex_);
        stopped_.wait(lock, [this] { return stopping_.load(); });
    }
    ::close(fd);
}

}  // namespace vl::test
