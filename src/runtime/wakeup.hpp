#pragma once
// The network-change signal the connection task sleeps on. It stores at most one pending
// wake-up: several firings while nobody waits count as one. Firing is safe from any thread
// and allocates nothing: when nobody waits it is one compare-and-swap; when a wait is armed it
// cancels that wait's timer, whose handler was made when the wait began and ends the wait. A
// wait that races its own timer decides the race under the signal's lock, so a firing is
// never lost to a timer that ends at the same time.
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
    // True while a wait is armed and no firing has reached it yet.
    bool is_waited_on() const noexcept { return core_->state.load() == kWaiting; }

  private:
    enum : int { kEmpty = 0, kPending = 1, kWaiting = 2 };
    struct Core;

    // One armed wait, owned by its timer's handler, which alone ends the wait: a firing only
    // marks it and cancels the timer, so that the handler runs at once.
    struct Waiter {
        Waiter(const asio::any_io_executor& executor, std::shared_ptr<Core> owner);
        Waiter(const Waiter&) = delete;
        Waiter& operator=(const Waiter&) = delete;
        // Takes itself off the signal when dropped unended (with its io_context).
        ~Waiter();
        // On the timer's handler: true when a firing picked this wait.
        bool settle();

        std::shared_ptr<Core> core;  // first: the members below may free the signal
        asio::steady_timer timer;
        std::move_only_function<void(bool)> complete;
        bool fired = false;  // under core->mutex
    };

    // Held apart from the signal so that a wait ending after the signal is gone never
    // touches it.
    struct Core {
        std::atomic<int> state{kEmpty};
        std::mutex mutex;
        // The armed wait, or none. Not an owner: a wait dropped with its io_context then frees
        // the waiting coroutine, which may hold this signal, instead of keeping a cycle alive.
        Waiter* waiter = nullptr;
    };
    std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

}  // namespace vl::runtime
