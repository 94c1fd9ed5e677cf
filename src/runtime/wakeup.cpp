#include "runtime/wakeup.hpp"

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vl::runtime {

void ConnectionWakeup::fire() noexcept {
    int seen = kEmpty;
    if (state_.compare_exchange_strong(seen, kPending) || seen == kPending) return;
    std::shared_ptr<Waiter> picked;
    {
        std::lock_guard lock(mutex_);
        picked = waiter_.lock();
        waiter_.reset();
        if (!picked || picked->done.exchange(true)) {
            // The waiter's timer won just before us: keep the wake-up for the next wait.
            state_.store(kPending);
            return;
        }
        state_.store(kEmpty);
    }
    auto executor = picked->timer.get_executor();
    asio::post(executor, [picked = std::move(picked)] {
        picked->timer.cancel();
        picked->complete(true);
    });
}

asio::awaitable<bool> ConnectionWakeup::wait_for(std::chrono::steady_clock::duration timeout) {
    int pending = kPending;
    if (state_.compare_exchange_strong(pending, kEmpty)) co_return true;
    auto executor = co_await asio::this_coro::executor;
    auto initiation = [this, executor, timeout](auto handler) {
        auto waiter = std::make_shared<Waiter>(executor);
        waiter->complete = [handler = std::move(handler)](bool woken) mutable {
            std::move(handler)(woken);
        };
        std::lock_guard lock(mutex_);
        int seen = kEmpty;
        if (!state_.compare_exchange_strong(seen, kWaiting)) {
            state_.store(kEmpty);  // a firing arrived since the fast path: take it
            asio::post(executor, [waiter] { waiter->complete(true); });
            return;
        }
        waiter_ = waiter;
        waiter->timer.expires_after(timeout);
        waiter->timer.async_wait([this, waiter](std::error_code) {
            if (waiter->done.exchange(true)) return;  // a firing ended this wait first
            {
                std::lock_guard lock(mutex_);
                if (waiter_.lock() == waiter) {
                    waiter_.reset();
                    state_.store(kEmpty);
                }
            }
            waiter->complete(false);
        });
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        initiation, asio::use_awaitable);
}

}  // namespace vl::runtime
