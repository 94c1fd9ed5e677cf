/*
 * Tests of `within`, which answers an awaitable's value when it finishes before the limit, and
 * otherwise cancels it, calls the expire callback and answers nullopt. Also tests of
 * `run_blocking_within`, which runs a job on a BlockingPool, answers its value, answers nullopt
 * when the job throws, and answers nullopt at the limit without waiting for a job still running.
 * Steady-clock timings bound each case.
 */
#include "runtime/deadline.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <future>
#include <stdexcept>

#include "test_support.hpp"

using namespace std::chrono_literals;
using vl::runtime::BlockingPool;
using vl::runtime::run_blocking_within;
using vl::runtime::within;

namespace {

// A wait on a timer of `length`, answering `value`; cancelled, it answers -1.
asio::awaitable<int> waiting(std::chrono::milliseconds length, int value) {
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    // as_tuple hands the timer's error back as a value, so a cancelled wait does not throw.
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return ec ? -1 : value;
}

}  // namespace

TEST(Within, AnswersTheOperationsValueOrNothingAfterExpiringIt) {
    int expired = 0;
    auto expire = [&] { ++expired; };
    EXPECT_EQ(vl::test::run_coro(within(waiting(1ms, 7), 5s, expire)), 7);
    EXPECT_EQ(expired, 0);

    auto started = std::chrono::steady_clock::now();
    // A 60 s wait under a 50 ms limit: the answer is nullopt. The time spent is at least the limit
    // and far below the wait's own length.
    EXPECT_EQ(vl::test::run_coro(within(waiting(60s, 7), 50ms, expire)), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // the wait was cancelled
    EXPECT_EQ(expired, 1);
}

TEST(RunBlockingWithin, AnswersInTimeOrDropsTheLateAnswer) {
    BlockingPool pool;
    EXPECT_EQ(vl::test::run_coro(run_blocking_within([] { return 5; }, 5s, pool)), 5);
    EXPECT_EQ(vl::test::run_coro(
                  run_blocking_within([]() -> int { throw std::runtime_error("no"); }, 5s, pool)),
              std::nullopt);

    // The job outlives the wait and the io_context; its answer goes nowhere.
    std::promise<void> release;
    std::atomic<bool> finished{false};
    auto gate = release.get_future().share();
    // The job blocks on a copy of the shared future until the test releases it.
    auto slow = [gate, &finished] {
        gate.wait();
        finished = true;
        return 9;
    };
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(vl::test::run_coro(run_blocking_within(slow, 50ms, pool)), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
    // The run answered while the job was still blocked, so its answer of 9 was never awaited.
    EXPECT_FALSE(finished);
    // Lets the blocked job return once the run has already answered.
    release.set_value();
}
