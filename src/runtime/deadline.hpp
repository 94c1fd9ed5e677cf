#pragma once
// Time-outs for awaited work: the work races a deadline and the answer is its value, or
// nothing when the time ran out first. `within` is for operations that can be cancelled (socket
// steps), `run_blocking_within` for blocking jobs, which cannot.
#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/blocking_pool.hpp"

namespace vl::runtime {

struct NoExpiry {
    void operator()() const {}
};

// Awaits `operation` at most `limit`. On expiry `expire` runs first (to close what the
// operation waits on) and the operation is cancelled; the race still waits for it to end, so
// what it uses may be released as soon as this returns.
template <class T, class Expire = NoExpiry>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> operation,
                                         std::chrono::steady_clock::duration limit,
                                         Expire expire = {}) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto watchdog = [&]() -> asio::awaitable<void> {
        auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (!ec) expire();
    };
    auto outcome = co_await (std::move(operation) || watchdog());
    if (outcome.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(outcome));
}

// Hands `job` to `pool` and waits for its answer at most `limit`: nothing when the time runs
// out first or the job throws. The job is never cancelled and a late answer is dropped; a late
// job touches nothing of asio, so it may outlive the io_context that waited for it.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<std::optional<R>> run_blocking_within(
    F job, std::chrono::steady_clock::duration limit,
    BlockingPool& pool = default_blocking_pool()) {
    using Completion = std::move_only_function<void(std::optional<R>)>;
    struct Race {
        std::mutex mutex;
        Completion complete;  // empty once one side has won
        std::shared_ptr<asio::steady_timer> timer;
    };
    // The timer's side of the race, settled whether it runs or is destroyed unrun (when the
    // io_context shuts down first): either way the job finds nothing of asio left to touch.
    struct Expiry {
        std::shared_ptr<Race> race;
        std::shared_ptr<asio::steady_timer> timer;
        Expiry(std::shared_ptr<Race> r, std::shared_ptr<asio::steady_timer> t)
            : race(std::move(r)), timer(std::move(t)) {}
        Expiry(Expiry&&) = default;
        ~Expiry() { take(); }
        Completion take() {
            if (!race) return {};
            std::lock_guard lock(race->mutex);
            race->timer.reset();
            auto complete = std::move(race->complete);
            race.reset();
            return complete;
        }
        void operator()(std::error_code) {
            if (auto complete = take()) complete(std::nullopt);
        }
    };
    auto initiation = [&pool](auto handler, const asio::any_io_executor& executor, F job,
                              std::chrono::steady_clock::duration limit) {
        auto race = std::make_shared<Race>();
        auto work = asio::make_work_guard(asio::get_associated_executor(handler, executor));
        race->complete = [handler = std::move(handler),
                          work = std::move(work)](std::optional<R> answer) mutable {
            auto target = work.get_executor();
            asio::dispatch(target,
                           [handler = std::move(handler), answer = std::move(answer)]() mutable {
                               std::move(handler)(std::move(answer));
                           });
        };
        race->timer = std::make_shared<asio::steady_timer>(executor, limit);
        race->timer->async_wait(Expiry(race, race->timer));
        pool.submit([race, job = std::move(job)]() mutable {
            std::optional<R> answer;
            try {
                answer.emplace(job());
            } catch (...) {
                answer.reset();  // a job that throws gives no answer
            }
            // Under the lock the timer's wait is still pending, so its io_context is alive.
            std::lock_guard lock(race->mutex);
            if (!race->complete) return;
            auto timer = std::move(race->timer);
            asio::post(timer->get_executor(), [timer] { timer->cancel(); });
            std::exchange(race->complete, nullptr)(std::move(answer));
        });
    };
    auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<R>)>(
        initiation, asio::use_awaitable, executor, std::move(job), limit);
}

}  // namespace vl::runtime
