/*
 * Fakes the Kelvo's USB/IP device-list service for tests. LoopbackServer owns the listener, an
 * acceptor thread and one thread per connection, and it tracks open descriptors so that stop() can
 * cut them off. FakeUsbipServer supplies the per-connection handler, which checks each 8-byte
 * request and answers with encode_devlist() of the current list. The helpers read, write and build
 * the big-endian fields of that exchange. set_devices() may run while clients are connected; the
 * next request sees the new list.
 */
#pragma once
// The Kelvo's USB/IP server on 127.0.0.1, answering OP_REQ_DEVLIST with the bytes the program
// parses, on a threaded loopback server that can stop and listen again on its port. The
// Kelvo's web server is FakeKelvo (fake_kelvo.hpp).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/connection_status.hpp"

namespace vl::test::fake {

// Accepts on 127.0.0.1 and runs `serve(fd)` on a thread per connection. stop() closes the
// listener and every open connection; start() listens again on the same port.
class LoopbackServer {
  public:
    using Serve = std::function<void(int fd)>;
    // Listens at once; port 0 lets the system pick any free port.
    explicit LoopbackServer(Serve serve, std::uint16_t port = 0) : serve_(std::move(serve)) {
        start(port);
    }
    ~LoopbackServer() { stop(); }

    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }

    void start(std::uint16_t port = 0) {
        // 0 means the port last bound, so a start() after stop() reuses it; on the first call
        // port_ is still 0, and the system chooses.
        if (port == 0) port = port_;
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // SO_REUSEADDR lets a restart bind the same port while connections from before stop()
        // linger in TIME_WAIT.
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0)
            throw std::runtime_error("listen failed");
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // The acceptor gets the descriptor by value, so it never reads listener_, which stop()
        // resets.
        acceptor_ = std::thread([this, fd = listener_] { accept_loop(fd); });
    }

    void stop() {
        // A second stop(), or the destructor after stop(), does nothing.
        if (listener_ < 0) return;
        ::shutdown(listener_, SHUT_RDWR);
        // The shutdown above makes the acceptor's accept4 fail and return, so the thread can be
        // joined before the descriptor is closed.
        acceptor_.join();
        ::close(listener_);
        listener_ = -1;
        std::vector<std::thread> threads;
        {
            // Shutting down each open connection wakes a handler blocked in recv, so its thread
            // finishes and can be joined; each thread closes its own descriptor.
            std::lock_guard lock(mutex_);
            for (int fd : open_)
                ::shutdown(fd, SHUT_RDWR);
            threads.swap(threads_);
        }
        for (auto& t : threads)
            t.join();
    }

  private:
    void accept_loop(int listener) {
        for (;;) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            // Counts every connection accepted, across restarts.
            ++accepted_;
            std::lock_guard lock(mutex_);
            open_.push_back(fd);
            threads_.emplace_back([this, fd] {
                serve_(fd);
                // Removed from open_ and closed under the lock that stop() holds while it shuts
                // connections down, so stop() never touches a number already closed and reused.
                std::lock_guard inner(mutex_);
                std::erase(open_, fd);
                ::close(fd);
            });
        }
    }

    Serve serve_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::vector<int> open_;
    std::vector<std::thread> threads_;
};

// True only when all size bytes arrived; on a close or failure it returns false, possibly after
// filling part of the buffer.
inline bool read_exact(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::recv(fd, p, size, 0);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Stops silently at the first failed send; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
inline void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads a request head up to its empty line.
inline std::string read_http_head(int fd) {
    std::string head;
    char c;
    // Reads one byte per recv, so nothing past the empty line is taken from the socket; on a close
    // or failure the partial head is returned.
    while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1)
        head += c;
    return head;
}

// Big-endian: put16(out, 0x0111) appends 0x01 then 0x11, and put32 writes its high half first.
inline void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xff);
}
inline void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v & 0xffff));
}

struct FakeDevice {
    std::string path;
    std::string busid;
    std::uint16_t vendor = 0x0781;
    std::uint16_t product = 0x5567;
    std::uint8_t interfaces = 1;
};

// OP_REP_DEVLIST for `devices`.
inline std::string encode_devlist(const std::vector<FakeDevice>& devices) {
    std::string out;
    put16(out, 0x0111);
    put16(out, 0x0005);
    put32(out, 0);
    put32(out, static_cast<std::uint32_t>(devices.size()));
    for (const auto& d : devices) {
        std::string path = d.path, busid = d.busid;
        // Pads with NUL bytes, or cuts, to fixed fields of 256 and 32 bytes; a longer bus ID is
        // truncated.
        path.resize(256, '\0');
        busid.resize(32, '\0');
        out += path;
        out += busid;
        put32(out, 1);  // busnum
        put32(out, 2);  // devnum
        put32(out, 3);  // speed
        put16(out, d.vendor);
        put16(out, d.product);
        put16(out, 0x0100);
        out += std::string("\x00\x00\x00\x01\x01", 5);
        // A 4-byte interface entry follows for each interface counted here, so interfaces = 2 adds
        // 8 bytes.
        out += static_cast<char>(d.interfaces);
        for (int i = 0; i < d.interfaces; ++i)
            out += std::string("\x08\x06\x50\x00", 4);
    }
    return out;
}

// The Kelvo's USB/IP server: answers every OP_REQ_DEVLIST with the current list, on as many
// requests per connection as come, unless told to close after each reply.
class FakeUsbipServer {
  public:
    // server_ is declared last, so the mutex, the list and the counters exist before its
    // constructor starts accepting and calling serve(). It is also destroyed first, which stops
    // the handlers before the members they use go away.
    FakeUsbipServer() : server_([this](int fd) { serve(fd); }) {}

    void set_devices(std::vector<FakeDevice> devices) {
        std::lock_guard lock(mutex_);
        devices_ = std::move(devices);
    }
    // Each handler reads this after every reply, so the setting also applies to connections
    // already open.
    void close_after_reply(bool on) { close_after_reply_ = on; }
    int requests() const { return requests_.load(); }
    int connections() const { return server_.accepted(); }
    std::uint16_t port() const { return server_.port(); }
    void stop() { server_.stop(); }
    void start() { server_.start(); }

  private:
    void serve(int fd) {
        for (;;) {
            char request[8];
            // Every request must be exactly these 8 bytes; anything else ends the connection
            // without a reply.
            if (!read_exact(fd, request, sizeof request)) return;
            if (std::string_view(request, 8) != std::string_view("\x01\x11\x80\x05\0\0\0\0", 8))
                return;
            ++requests_;
            std::string reply;
            {
                // The reply is built under the lock and sent after the lock is released, so a slow
                // client does not block set_devices().
                std::lock_guard lock(mutex_);
                reply = encode_devlist(devices_);
            }
            write_all(fd, reply);
            if (close_after_reply_) return;
        }
    }

    std::mutex mutex_;
    std::vector<FakeDevice> devices_;
    std::atomic<bool> close_after_reply_{false};
    std::atomic<int> requests_{0};
    LoopbackServer server_;
};

}  // namespace vl::test::fake
