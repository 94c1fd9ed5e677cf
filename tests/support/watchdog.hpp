#pragma once
// A bound on a test that waits on the event loop, the window system or its own threads: the
// test names each step it waits for, and when the whole test has not ended within the limit the
// watchdog fails it with the step it was waiting for and ends the process, well before ctest's
// own time-out (120 s) would end it without a word. A test that ends in time is not touched:
// passing never depends on the limit.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace vl::test {

class Watchdog {
  public:
    static constexpr std::chrono::seconds kDefaultLimit{90};

    explicit Watchdog(std::chrono::steady_clock::duration limit = kDefaultLimit);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // What the test waits for from now on ("the event loop to end after Quit").
    void step(std::string waiting_for);

  private:
    void watch(std::chrono::steady_clock::time_point deadline);

    std::mutex mutex_;
    std::condition_variable done_changed_;
    bool done_ = false;
    std::string step_ = "the test to start";
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::thread thread_;
};

}  // namespace vl::test
