#include "platform/single_instance.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "runtime/process.hpp"
#include "win32_test_support.hpp"

namespace vl::platform {
namespace {

using namespace std::chrono_literals;

// Exit code of the helper's "instance" behaviour: 10 took the name, 11 found it taken.
std::uint32_t second_launch(const std::string& name) {
    auto result = runtime::run_process_blocking(
        {test::helper_program(), {"instance", name, "Velmorandi Link Test Window"}});
    return result ? result->exit_code : 0;
}

TEST(SingleInstanceWin32, ALaterProcessFindsTheNameTaken) {
    const std::string name = "Local\\" + test::unique_name("VelmorandiLinkTest");
    EXPECT_EQ(second_launch(name), 10u);  // nobody holds it yet; the helper's hold ends with it
    auto first = acquire_single_instance(name, "Velmorandi Link Test Window");
    ASSERT_TRUE(std::holds_alternative<InstanceLock>(first));
    EXPECT_EQ(second_launch(name), 11u);
    EXPECT_EQ(second_launch(name), 11u);
}

TEST(SingleInstanceWin32, TheNameIsFreeAgainOnceTheHoldingProcessHasEnded) {
    const std::string name = "Local\\" + test::unique_name("VelmorandiLinkTest");
    test::TempDir dir;
    const auto ready = dir.path() / "held";
    std::thread holder([&] {
        (void)runtime::run_process_blocking(
            {test::helper_program(), {"hold", name, ready.string(), "1500"}});
    });
    while (!std::filesystem::exists(ready)) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(std::holds_alternative<AlreadyRunning>(acquire_single_instance(name, "none")));
    holder.join();
    EXPECT_TRUE(std::holds_alternative<InstanceLock>(acquire_single_instance(name, "none")));
}

}  // namespace
}  // namespace vl::platform
