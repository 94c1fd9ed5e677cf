#pragma once
// Waiting in tests, on any platform: for a condition, and for a coroutine run to its end.
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <thread>

namespace vl::test {

// True once `done()` holds, looked at every millisecond; false when `limit` passes first. The
// limit only bounds a hang: a busy machine may take seconds for what takes milliseconds alone.
template <class F>
bool until(F done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    for (auto end = std::chrono::steady_clock::now() + limit; !done();) {
        if (std::chrono::steady_clock::now() >= end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs one coroutine on a private io_context until it ends and answers its value.
template <class T>
T run_coro(asio::awaitable<T> coro) {
    asio::io_context context;
    auto future = asio::co_spawn(context, std::move(coro), asio::use_future);
    context.run();
    return future.get();
}

// Like run_coro, but from the coroutine's first wait the io_context stands still until
// `ready()` holds (for at most `limit`): a deadline armed by then can only strike after that.
// For runs whose deadline must not come before their child has shown that it started, however
// slowly it starts.
template <class T, class Ready>
T run_coro_held_until(asio::awaitable<T> coro, Ready ready,
                      std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    asio::io_context context;
    auto future = asio::co_spawn(context, std::move(coro), asio::use_future);
    context.poll();
    until(ready, limit);
    context.run();
    return future.get();
}

}  // namespace vl::test
