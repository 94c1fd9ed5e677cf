#include "runtime/wakeup.hpp"

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vl::runtime {

void ConnectionWakeup::fire() noexcept {
    Core& c = *core_;
    int seen = kEmpty;
    if (c.state.compare_exchange_strong(seen, kPending) || seen == kPending) return;
    std::shared_ptr<Waiter> picked;
    {
        std::lock_guard lock(c.mutex);
        picked = c.waiter.lock();
        c.waiter.reset();
        if (!picked) {
            // The waiter's timer won just before us: keep the wake-up for the next wait.
            int empty = kEmpty;
            c.state.compare_exchange_strong(empty, kPending);
            return;
        }
        c.state.store(kEmpty);
    }
    auto executor = picked->timer.get_executor();
    asio::post(executor, [picked = std::move(picked)] {
        picked->timer.cancel();
        picked->complete(true);
    });
}

asio::awaitable<bool> ConnectionWakeup::wait_for(std::chrono::steady_clock::duration timeout) {
    int pending = kPending;
    if (core_->state.compare_exchange_strong(pending, kEmpty)) co_return true;
    auto executor = co_await asio::this_coro::executor;
    auto initiation = [core = core_, executor, timeout](auto handler) {
        auto waiter = std::make_shared<Waiter>(executor);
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
        core->waiter = waiter;
        waiter->timer.expires_after(timeout);
        waiter->timer.async_wait([core, waiter](std::error_code) {
            {
                std::lock_guard lock(core->mutex);
                if (core->waiter.lock() != waiter) return;  // a firing picked it first
                core->waiter.reset();
                core->state.store(kEmpty);
            }
            waiter->complete(false);
        });
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        initiation, asio::use_awaitable);
}

}  // namespace vl::runtime
