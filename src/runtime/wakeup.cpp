#include "runtime/wakeup.hpp"

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace vl::runtime {

ConnectionWakeup::Waiter::Waiter(const asio::any_io_executor& executor, std::shared_ptr<Core> owner)
    : core(std::move(owner)), timer(executor) {}

ConnectionWakeup::Waiter::~Waiter() {
    std::lock_guard lock(core->mutex);
    if (core->waiter != this) return;
    core->waiter = nullptr;
    core->state.store(kEmpty);
}

bool ConnectionWakeup::Waiter::settle() {
    std::lock_guard lock(core->mutex);
    if (core->waiter != this) return fired;
    core->waiter = nullptr;
    core->state.store(kEmpty);
    return false;
}

// Runs on threads the runtime does not own (the network watcher's): nothing here allocates.
// NOLINTNEXTLINE(bugprone-exception-escape): a timer's cancel has no error to throw
void ConnectionWakeup::fire() noexcept {
    Core& c = *core_;
    int seen = kEmpty;
    if (c.state.compare_exchange_strong(seen, kPending) || seen == kPending) return;
    std::lock_guard lock(c.mutex);
    Waiter* picked = std::exchange(c.waiter, nullptr);
    if (picked == nullptr) {
        // The waiter's timer won just before us: keep the wake-up for the next wait.
        int empty = kEmpty;
        c.state.compare_exchange_strong(empty, kPending);
        return;
    }
    picked->fired = true;
    c.state.store(kEmpty);
    // Only queues the handler made with the wait. Under the lock, because that handler takes
    // the lock before it ends the wait and frees the waiter.
    picked->timer.cancel();
}

asio::awaitable<bool> ConnectionWakeup::wait_for(std::chrono::steady_clock::duration timeout) {
    int pending = kPending;
    if (core_->state.compare_exchange_strong(pending, kEmpty)) co_return true;
    auto executor = co_await asio::this_coro::executor;
    auto initiation = [core = core_, executor, timeout](auto handler) {
        auto waiter = std::make_shared<Waiter>(executor, core);
        waiter->complete = [handler = std::move(handler)](bool woken) mutable {
            std::move(handler)(woken);
        };
        std::lock_guard lock(core->mutex);
        int seen = kEmpty;
        if (!core->state.compare_exchange_strong(seen, kWaiting)) {
            core->state.store(kEmpty);  // a firing arrived since the fast path: take it
            asio::post(executor, [waiter] { waiter->complete(true); });
            return;
        }
        core->waiter = waiter.get();
        waiter->timer.expires_after(timeout);
        waiter->timer.async_wait([waiter](std::error_code) { waiter->complete(waiter->settle()); });
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        initiation, asio::use_awaitable);
}

}  // namespace vl::runtime
