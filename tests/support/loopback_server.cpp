/*
 * Runs one session at a time on a background thread: the loop accepts a connection, records its
 * descriptor under the mutex, calls the session and closes the socket. The destructor uses that
 * descriptor and the stopping flag to end a blocked session, then shuts the acceptor down to end a
 * blocked accept.
 */
#include "loopback_server.hpp"

#include <sys/socket.h>

#include <asio/read.hpp>
#include <asio/write.hpp>

namespace vl::test {

LoopbackServer::LoopbackServer(Session session)
    : session_(std::move(session)),
      acceptor_(context_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { run(); });
}

LoopbackServer::~LoopbackServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // This runs under the same mutex that run() takes before recording a socket, so a
        // connection is either shut down here or refused by the stopping check.
        if (current_fd_ >= 0) ::shutdown(current_fd_, SHUT_RDWR);
    }
    // Wakes a blocked accept.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
}

asio::ip::tcp::endpoint LoopbackServer::endpoint() const {
    return {asio::ip::address_v4::loopback(), port_};
}

void LoopbackServer::run() {
    while (true) {
        asio::ip::tcp::socket socket(context_);
        asio::error_code ec;
        acceptor_.accept(socket, ec);
        // Once the destructor shuts the acceptor down, accept fails and the thread ends.
        if (ec) return;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            current_fd_ = socket.native_handle();
        }
        ++connections_;
        try {
            session_(socket);
        } catch (...) {
            // A session that throws only ends its own connection.
        }
        std::lock_guard lock(mutex_);
        current_fd_ = -1;
        socket.close(ec);
    }
}

std::string read_exactly(asio::ip::tcp::socket& socket, std::size_t size) {
    std::string out(size, '\0');
    asio::error_code ec;
    // Reads until the buffer is full or the stream fails, then shrinks the string to the count
    // actually read.
    out.resize(asio::read(socket, asio::buffer(out), ec));
    return out;
}

std::string read_until_closed(asio::ip::tcp::socket& socket) {
    std::string out;
    char chunk[4096];
    asio::error_code ec;
    // End of stream arrives as an error, which ends the loop after the final count is appended.
    while (!ec) {
        std::size_t n = socket.read_some(asio::buffer(chunk), ec);
        out.append(chunk, n);
    }
    return out;
}

bool write_all(asio::ip::tcp::socket& socket, std::span<const std::uint8_t> bytes) {
    asio::error_code ec;
    asio::write(socket, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
}

bool write_all(asio::ip::tcp::socket& socket, std::string_view bytes) {
    asio::error_code ec;
    asio::write(socket, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
}

}  // namespace vl::test
