/*
 * Runs jobs through run_blocking on a BlockingPool and awaits them with run_coro: a value comes
 * back as is, a thrown exception as the error "Task failed: " plus its message, and a job with no
 * value as success.
 */
#include "runtime/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "test_support.hpp"

using namespace std::chrono_literals;
using vl::runtime::BlockingPool;
using vl::runtime::run_blocking;

TEST(BlockingPool, AnswersTheJobsValueOrTaskFailed) {
    BlockingPool pool;
    auto value = vl::test::run_coro(run_blocking([] { return 41 + 1; }, pool));
    EXPECT_EQ(value, 42);
    auto failed =
        vl::test::run_coro(run_blocking([]() -> int { throw std::runtime_error("boom"); }, pool));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Task failed: boom");
    auto nothing = vl::test::run_coro(run_blocking([] {}, pool));
    EXPECT_TRUE(nothing.has_value());
}

TEST(BlockingPool, GrowsSoThatAJobThatNeverEndsStarvesNobody) {
    BlockingPool pool(50ms);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Eight jobs block until release, so the ninth can only end if the pool has started another
    // thread.
    for (int i = 0; i < 8; ++i)
        pool.submit([released] { released.wait(); });
    auto value = vl::test::run_coro(run_blocking([] { return 7; }, pool));
    EXPECT_EQ(value, 7);
    EXPECT_GE(pool.thread_count(), 9u);
    release.set_value();
}
