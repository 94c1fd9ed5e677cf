#include "runtime/wakeup.hpp"

#include <gtest/gtest.h>

#include <iostream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <random>
#include <thread>

#include "runtime/worker_pool.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using vl::runtime::ConnectionWakeup;

TEST(ConnectionWakeup, FiringsWhileNobodyWaitsCountAsOne) {
    ConnectionWakeup wakeup;
    wakeup.fire();
    wakeup.fire();
    wakeup.fire();
    auto results = vl::test::run_coro([&]() -> asio::awaitable<std::pair<bool, bool>> {
        bool first = co_await wakeup.wait_for(1s);
        bool second = co_await wakeup.wait_for(20ms);
        co_return std::pair{first, second};
    }());
    EXPECT_TRUE(results.first);
    EXPECT_FALSE(results.second);
}

TEST(ConnectionWakeup, FiringFromAnotherThreadEndsAWaitAtOnce) {
    ConnectionWakeup wakeup;
    std::thread firer([&] {
        std::this_thread::sleep_for(30ms);
        wakeup.fire();
    });
    auto start = std::chrono::steady_clock::now();
    bool woken = vl::test::run_coro(wakeup.wait_for(10s));
    auto took = std::chrono::steady_clock::now() - start;
    firer.join();
    EXPECT_TRUE(woken);
    EXPECT_LT(took, 5s);
    EXPECT_FALSE(wakeup.is_pending());
}

// Another thread fires while the waiter keeps racing very short timers on a multi-threaded
// runtime. Each firing must be seen by one of the following waits: the firer waits until the
// waiter has counted it, so a lost wake-up shows as a round that never completes.
TEST(ConnectionWakeup, NoFiringIsLostWhenTheTimerEndsTheWaitAtTheSameMoment) {
    constexpr int kRounds = 20000;
    constexpr int kFewestRounds = 1000;  // fewer show nothing
    ConnectionWakeup wakeup;
    vl::runtime::WorkerPool pool(4);
    std::atomic<int> seen{0};
    std::atomic<bool> stop{false};
    auto done = asio::co_spawn(
        pool.executor(),
        [&]() -> asio::awaitable<void> {
            std::minstd_rand rng(7);
            while (!stop.load()) {
                auto timeout = std::chrono::microseconds(rng() % 8);
                if (co_await wakeup.wait_for(timeout)) seen.fetch_add(1);
            }
        },
        asio::use_future);

    std::minstd_rand rng(11);
    int lost_rounds = 0;
    int rounds = 0;
    // On a loaded machine a round can take milliseconds: past the fewest rounds they stop at a
    // time budget too, and a lost firing is a round that does not end within a generous bound.
    const auto budget = std::chrono::steady_clock::now() + 30s;
    for (int round = 1;
         round <= kRounds && (round <= kFewestRounds || std::chrono::steady_clock::now() < budget);
         ++round) {
        rounds = round;
        if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20));
        wakeup.fire();
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (seen.load() < round && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        if (seen.load() < round) {
            ++lost_rounds;
            break;
        }
    }
    stop = true;
    wakeup.fire();
    done.wait();
    std::cout << rounds << " rounds\n";
    EXPECT_EQ(lost_rounds, 0);
    EXPECT_LE(seen.load(), rounds + 1);
}

// The timer has expired but its handler has not run yet when the firing comes: the firing
// picks the waiter, so the wait ends woken and nothing stays pending.
TEST(ConnectionWakeup, FiringThatPicksTheWaiterBeforeItsExpiredTimerRunsIsDelivered) {
    ConnectionWakeup wakeup;
    asio::io_context context;
    auto result = asio::co_spawn(context, wakeup.wait_for(20ms), asio::use_future);
    context.poll();  // queues the waiter and starts its timer
    ASSERT_NE(result.wait_for(0s), std::future_status::ready);
    std::this_thread::sleep_for(40ms);
    wakeup.fire();
    context.run();
    EXPECT_TRUE(result.get());
    EXPECT_FALSE(wakeup.is_pending());
}

// The timer's handler ran first: the late firing is kept for the next wait.
TEST(ConnectionWakeup, FiringAfterTheTimerEndedTheWaitIsKeptForTheNextWait) {
    ConnectionWakeup wakeup;
    EXPECT_FALSE(vl::test::run_coro(wakeup.wait_for(1ms)));
    wakeup.fire();
    EXPECT_TRUE(wakeup.is_pending());
    EXPECT_TRUE(vl::test::run_coro(wakeup.wait_for(10s)));
}

// A firing ends the wait while the cancelled timer's handler is still queued; the signal may
// be gone before that handler runs.
TEST(ConnectionWakeup, MayBeDestroyedRightAfterAFiringEndedItsWait) {
    asio::io_context context;
    auto wakeup = std::make_unique<ConnectionWakeup>();
    auto result = asio::co_spawn(
        context,
        [&]() -> asio::awaitable<bool> {
            bool woken = co_await wakeup->wait_for(10s);
            wakeup.reset();
            co_return woken;
        },
        asio::use_future);
    context.poll();
    wakeup->fire();
    context.run();
    EXPECT_TRUE(result.get());
}

// A task that holds the signal and is dropped (with its io_context) while it waits must be
// freed, and the signal with it: the pending wait may not keep the two alive in a cycle.
TEST(ConnectionWakeup, ATaskDroppedWhileItWaitsIsFreedWithTheSignal) {
    std::weak_ptr<ConnectionWakeup> watched;
    {
        asio::io_context context;
        auto wakeup = std::make_shared<ConnectionWakeup>();
        watched = wakeup;
        asio::co_spawn(
            context,
            [](std::shared_ptr<ConnectionWakeup> held) -> asio::awaitable<void> {
                co_await held->wait_for(10s);
            }(std::move(wakeup)),
            asio::detached);
        context.run_for(20ms);
        ASSERT_FALSE(watched.expired());
    }
    EXPECT_TRUE(watched.expired());
}
