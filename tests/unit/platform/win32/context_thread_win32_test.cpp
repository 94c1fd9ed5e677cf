#include "platform/context_thread.hpp"

#include <gtest/gtest.h>

#include <windows.h>

namespace vl::platform {
namespace {

bool under_wine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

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
