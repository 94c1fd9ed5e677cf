#pragma once
// Loopback TCP peers scripted per test: a server that answers each connection with fixed
// bytes and then closes, resets or keeps the connection, and a listener that never answers.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vl::test {

enum class ConnectionEnd { Close, KeepOpen, Reset };

struct ServerScript {
    // Answers the request text as it arrived (the head, and a body as long as its
    // Content-Length says).
    std::function<std::string(const std::string& request)> respond;
    ConnectionEnd end = ConnectionEnd::Close;
};

// Serves connections one after another on 127.0.0.1 and a free port until destroyed.
class ScriptedServer {
  public:
    explicit ScriptedServer(ServerScript script);
    // A server that answers every request with `response` and ends each connection as told.
    explicit ScriptedServer(std::string response, ConnectionEnd end = ConnectionEnd::Close);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::vector<std::string> requests() const;
    int connections() const { return connections_.load(); }

  private:
    void serve();

    ServerScript script_;
    int listener_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<int> kept_;
    std::thread thread_;
};

// A listener whose accept queue is full and never drained: a further connect to it gets no
// answer at all, as with an address where nobody answers.
class FullBacklogListener {
  public:
    FullBacklogListener();
    ~FullBacklogListener();
    FullBacklogListener(const FullBacklogListener&) = delete;
    FullBacklogListener& operator=(const FullBacklogListener&) = delete;
    std::uint16_t port() const { return port_; }

  private:
    int listener_ = -1;
    std::vector<int> fillers_;
    std::uint16_t port_ = 0;
};

// A listener that lets connections complete but never accepts or reads them.
class IdleListener {
  public:
    IdleListener();
    ~IdleListener();
    IdleListener(const IdleListener&) = delete;
    IdleListener& operator=(const IdleListener&) = delete;
    std::uint16_t port() const { return port_; }

  private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 where nobody listens (bound once, then released).
std::uint16_t unused_loopback_port();

}  // namespace vl::test
