#include "shell/main_thread.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

// Jobs from other threads touch GTK and WebKit: they must run on the main thread also while it
// is outside the loop, as before the loop starts or between a test's iterations.
TEST(RunOnMain, AJobFromAnotherThreadWaitsForTheMainThreadsLoop) {
    const auto main_id = std::this_thread::get_id();
    std::atomic<bool> ran = false;
    std::thread::id ran_on;
    std::thread([&] {
        vl::shell::run_on_main([&] {
            ran_on = std::this_thread::get_id();
            ran = true;
        });
    }).join();
    EXPECT_FALSE(ran) << "the job ran on the thread that posted it";
    for (int i = 0; i < 1000 && !ran; ++i)
        g_main_context_iteration(nullptr, FALSE);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran_on, main_id);

    bool here = false;
    vl::shell::run_on_main([&] { here = true; });
    EXPECT_TRUE(here) << "on the main thread outside the loop the job runs at once";
}
