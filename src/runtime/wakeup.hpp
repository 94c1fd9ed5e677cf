#pragma once
// The network-change signal the connection task sleeps on. It stores at most one pending
// wake-up: several firings while nobody waits count as one. Firing is safe from any thread;
// when nobody waits it is one compare-and-swap. A wait that races its own timer decides the
// race under the signal's lock, so a firing is never lost to a timer that ends at the same time.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace vl::runtime {

class ConnectionWakeup {
  public:
    ConnectionWakeup() = default;
    ConnectionWakeup(const ConnectionWakeup&) = delete;
    ConnectionWakeup& operator=(const ConnectionWakeup&) = delete;

    void fire() noexcept;

    // Ends with true when fired (or a wake-up was pending), with false when `timeout` passed
    // first. One waiter at a time; the signal must outlive the wait.
    asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout);

    bool is_pending() const noexcept { return core_->state.load() == kPending; }

  private:
    enum : int { kEmpty = 0, kPending = 1, kWaiting = 2 };
    struct Waiter {
        explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
        asio::steady_timer timer;
        std::move_only_function<void(bool)> complete;
    };

    // Held apart from the signal so that a timer handler still queued after a firing ended
    // the wait never touches a signal that is already gone.
    struct Core {
        std::atomic<int> state{kEmpty};
        std::mutex mutex;
        // Weak: the waiter's timer owns it. A wait dropped with its io_context then frees the
        // waiting coroutine, which may hold this signal, instead of keeping a cycle alive.
        std::weak_ptr<Waiter> waiter;
    };
    std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

}  // namespace vl::runtime
