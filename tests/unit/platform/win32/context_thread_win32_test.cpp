#include "platform/context_thread.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include "win32_test_support.hpp"

namespace vl::platform {
namespace {

using vl::test::under_wine;

// The 8 MiB are reserved address space: the far end of the stack stays uncommitted until the
// thread grows into it.
TEST(ContextThreadWin32, TheStackIsReservedNotCommitted) {
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    MEMORY_BASIC_INFORMATION far_end{};
    auto result = run_on_own_thread([&] {
        ::GetCurrentThreadStackLimits(&low, &high);
        ::VirtualQuery(reinterpret_cast<void*>(low), &far_end, sizeof far_end);
    });
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(high - low, CONTEXT_THREAD_STACK_SIZE);
    if (under_wine()) GTEST_SKIP() << "wine commits every thread stack whole";
    EXPECT_EQ(far_end.State, static_cast<DWORD>(MEM_RESERVE));
}

}  // namespace
}  // namespace vl::platform
