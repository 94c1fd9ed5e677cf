#include "tls_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

#include "test_support.hpp"

namespace vl::test {

using namespace std::chrono_literals;

namespace {

SSL_CTX* make_context(TlsServer::Certificate certificate) {
    std::string dir = VL_TEST_PKI_DIR;
    // The trusted, untrusted and wrong-name certificates differ only by file prefix within the
    // test PKI folder.
    std::string prefix = certificate == TlsServer::Certificate::Trusted     ? ""
                         : certificate == TlsServer::Certificate::Untrusted ? "rogue-"
                                                                            : "wrong-name-";
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx ||
        SSL_CTX_use_certificate_chain_file(ctx, (dir + "/" + prefix + "server.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, (dir + "/" + prefix + "server.key").c_str(),
                                    SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("test TLS server: cannot load the test certificate");
    return ctx;
}

bool write_all(SSL* ssl, std::string_view bytes) {
    while (!bytes.empty()) {
        // Each call sends at most 65536 bytes because SSL_write takes an int count, and the loop
        // covers partial writes.
        int n = SSL_write(ssl, bytes.data(),
                          static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 16)));
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

TlsServer::TlsServer(Certificate certificate) {
    // Ignoring SIGPIPE makes a write to a peer that has left fail instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    ctx_ = make_context(certificate);
    listener_ = listen_loopback(port_, "test TLS server");
    acceptor_ = std::thread([this] { accept_loop(); });
}

TlsServer::~TlsServer() {
    {
        std::lock_guard lock(mutex_);
        // The flag is set under the mutex that stopped_within waits with, so a waiter cannot miss
        // the notification.
        stopping_ = true;
    }
    stop_signal_.notify_all();
    // Wakes the acceptor's blocked accept.
    ::shutdown(listener_, SHUT_RDWR);
    // The acceptor is joined before the connection list is taken, so no thread is added after the
    // swap.
    acceptor_.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(mutex_);
        connections.swap(connections_);
    }
    for (auto& t : connections)
        t.join();
    ::close(listener_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void TlsServer::route(const std::string& path, TlsResponse response) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::make_shared<const TlsResponse>(std::move(response));
}

std::string TlsServer::base_url() const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/";
}

int TlsServer::hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
}

bool TlsServer::stopped_within(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return stop_signal_.wait_for(lock, limit, [this] { return stopping_.load(); });
}

void TlsServer::accept_loop() {
    while (!stopping_) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        // Checked again under the mutex, so a connection accepted while the destructor runs is
        // closed rather than given a thread that nobody joins.
        if (stopping_) {
            ::close(fd);
            break;
        }
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

void TlsServer::serve(int fd) {
    // Ten-second send and receive timeouts keep a peer that stops talking from holding the thread
    // forever.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        std::string head;
        char buffer[4096];
        // Reads until the blank line that ends the head or until 64 KiB; any request body is left
        // unread.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        auto first_space = head.find(' ');
        auto second_space = head.find(' ', first_space + 1);
        // The path lies between the first two spaces, so "GET /a HTTP/1.1" gives "/a"; paths
        // without a route are counted too.
        std::string path = first_space == std::string::npos
                               ? std::string()
                               : head.substr(first_space + 1, second_space - first_space - 1);
        std::shared_ptr<const TlsResponse> response;
        {
            std::lock_guard lock(mutex_);
            ++hits_[path];
            auto it = routes_.find(path);
            if (it != routes_.end()) response = it->second;
        }
        if (!response)
            response =
                std::make_shared<const TlsResponse>(TlsResponse{404, "Not Found", "missing"});
        // Headers are inserted verbatim, so each must end with CRLF. Content-Length always gives
        // the full body size, even when fewer bytes follow.
        std::string out = "HTTP/1.1 " + std::to_string(response->status) + " " + response->reason +
                          "\r\n" + response->headers +
                          "Content-Length: " + std::to_string(response->body.size()) +
                          "\r\nConnection: close\r\n\r\n";
        std::string_view body = response->body;
        // With stall_after 3 and body "hello", "hel" is sent while Content-Length says 5, and the
        // connection then stalls. A silent response writes nothing and stalls as well.
        bool stall = response->silent || response->stall_after < body.size();
        if (response->stall_after < body.size()) body = body.substr(0, response->stall_after);
        bool sent = response->silent || write_all(ssl, out);
        if (sent && response->trickle.count() > 0) {
            // Writes one byte at a time, pausing for trickle between bytes, and stops early once
            // the server stops.
            for (std::size_t i = 0; sent && i < body.size(); ++i) {
                sent = write_all(ssl, body.substr(i, 1));
                if (stopped_within(response->trickle)) break;
            }
        } else if (sent && !response->silent) {
            sent = write_all(ssl, body);
        }
        if (sent) {
            // A stalled response waits until the destructor signals stop, unless hang_up asks for
            // an immediate close.
            if (stall && !response->hang_up) stopped_within(std::chrono::hours(24));
            SSL_shutdown(ssl);
        }
    }
    SSL_free(ssl);
    ::close(fd);
}

}  // namespace vl::test
