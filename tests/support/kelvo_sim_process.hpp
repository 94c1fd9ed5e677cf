#pragma once
// The built simulator (tools/kelvo-sim) as a child process on 127.0.0.1 with free ports, its
// log lines collected as they come.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vl::test {

class KelvoSimProcess {
  public:
    // Starts the simulator with --address 127.0.0.1, every port 0 and a control port, plus
    // `extra_args`; waits for its "ready" line (throws when it never comes).
    explicit KelvoSimProcess(std::vector<std::string> extra_args = {});
    ~KelvoSimProcess();
    KelvoSimProcess(const KelvoSimProcess&) = delete;
    KelvoSimProcess& operator=(const KelvoSimProcess&) = delete;

    std::uint16_t usbip_port() const { return usbip_; }
    std::uint16_t web_port() const { return web_; }
    std::uint16_t can_port(int number) const { return number == 1 ? can1_ : can2_; }
    std::uint16_t control_port() const { return control_; }

    // Sends one control line and answers the simulator's reply line.
    std::string control(const std::string& line);
    std::vector<std::string> lines() const;
    // Waits until a log line contains `text`; answers whether one did in time.
    bool wait_for_line(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));

  private:
    void read_output();
    void stop();

    pid_t pid_ = -1;
    int out_ = -1;
    std::uint16_t usbip_ = 0, web_ = 0, can1_ = 0, can2_ = 0, control_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
    std::thread reader_;
};

}  // namespace vl::test
