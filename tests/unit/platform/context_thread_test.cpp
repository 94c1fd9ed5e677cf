#include "platform/context_thread.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace vl::platform {
namespace {

// Uses 6 MiB of stack: more than a default thread has on Windows (1 MiB) or Linux (8 MiB
// minus what the start-up used is still enough only with the reserved size).
[[gnu::noinline]] std::size_t use_six_mib() {
    volatile char big[6 * 1024 * 1024];
    std::memset(const_cast<char*>(big), 1, sizeof big);
    std::size_t sum = 0;
    for (std::size_t i = 0; i < sizeof big; i += 4096)
        sum += big[i];
    return sum;
}

TEST(ContextThread, RunsTheJobToItsEndOnAThreadWithTheLargeStack) {
    std::size_t sum = 0;
    std::thread::id ran_on;
    auto result = run_on_own_thread([&] {
        ran_on = std::this_thread::get_id();
        sum = use_six_mib();
    });
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(sum, 6u * 256u);
    EXPECT_NE(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace vl::platform
