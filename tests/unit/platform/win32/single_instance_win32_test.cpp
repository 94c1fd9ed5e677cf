/*
 * Checks acquire_single_instance across processes: a helper program beside the test runs it in a
 * child and answers with an exit code, while the tests hold the name here or in a helper. A result
 * holds either InstanceLock or AlreadyRunning. The last test makes a hidden window whose title it
 * also gives the launch, and checks that a launch finding the name taken shows that window without
 * restoring it.
 */
#include "platform/single_instance.hpp"

#include <gtest/gtest.h>

#include <atomic>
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
    // A run that fails to start gives 0, which is neither 10 nor 11, so the expectations fail
    // instead of passing by chance.
    return result ? result->exit_code : 0;
}

TEST(SingleInstanceWin32, ALaterProcessFindsTheNameTaken) {
    // Process id and tick count keep separate runs of the test from meeting each other's lock.
    const std::string name = "Local\\" + test::unique_name("VelmorandiLinkTest");
    EXPECT_EQ(second_launch(name), 10u);  // nobody holds it yet; the helper's hold ends with it
    auto first = acquire_single_instance(name, "Velmorandi Link Test Window");
    ASSERT_TRUE(std::holds_alternative<InstanceLock>(first));
    // Two launches in a row: one that finds the name taken and ends leaves the first process's
    // hold in place.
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
    // The helper makes the ready file once it holds the name; waiting for it keeps the next check
    // from running before the helper has taken it.
    while (!std::filesystem::exists(ready))
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(std::holds_alternative<AlreadyRunning>(acquire_single_instance(name, "none")));
    // Join returns only when the helper process has ended, so the next acquire sees the name freed
    // by its end.
    holder.join();
    EXPECT_TRUE(std::holds_alternative<InstanceLock>(acquire_single_instance(name, "none")));
}

// A window of the first instance, on this thread, which keeps pumping its messages while the
// second launch runs (showing another thread's window waits for that thread).
class FirstInstanceWindow {
  public:
    explicit FirstInstanceWindow(const std::wstring& title) {
        WNDCLASSW type{};
        type.lpfnWndProc = ::DefWindowProcW;
        type.hInstance = ::GetModuleHandleW(nullptr);
        type.lpszClassName = L"VelmorandiLinkTestWindow";
        ::RegisterClassW(&type);
        // No WS_VISIBLE style, so the window starts hidden, as a first instance sitting in the
        // tray would be.
        window_ = ::CreateWindowExW(0, type.lpszClassName, title.c_str(), WS_OVERLAPPEDWINDOW,
                                    CW_USEDEFAULT, CW_USEDEFAULT, 380, 340, nullptr, nullptr,
                                    type.hInstance, nullptr);
    }
    ~FirstInstanceWindow() {
        if (window_) ::DestroyWindow(window_);
    }
    HWND get() const { return window_; }

    std::uint32_t second_launch_while_pumping(const std::string& name, const std::string& title) {
        std::atomic<bool> done{false};
        std::uint32_t code = 0;
        std::thread launch([&] {
            auto result =
                runtime::run_process_blocking({test::helper_program(), {"instance", name, title}});
            code = result ? result->exit_code : 0;
            done = true;
        });
        // Drain every queued message, then sleep until new input arrives or 20 ms pass, and check
        // again whether the launch has ended.
        while (!done) {
            MSG message;
            while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
                ::DispatchMessageW(&message);
            ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        }
        launch.join();
        return code;
    }

  private:
    HWND window_ = nullptr;
};

TEST(SingleInstanceWin32, ASecondLaunchShowsTheFirstInstancesWindowWithoutRestoringIt) {
    const std::string name = "Local\\" + test::unique_name("VelmorandiLinkTest");
    const std::string title = test::unique_name("Velmorandi Link");
    auto first = acquire_single_instance(name, title);
    ASSERT_TRUE(std::holds_alternative<InstanceLock>(first));
    FirstInstanceWindow window(std::filesystem::path(title).wstring());
    if (!window.get()) GTEST_SKIP() << "no window system (set wine's graphics driver to null)";

    ASSERT_FALSE(::IsWindowVisible(window.get()));  // hidden in the tray
    EXPECT_EQ(window.second_launch_while_pumping(name, title), 11u);
    EXPECT_TRUE(::IsWindowVisible(window.get()));

    ::ShowWindow(window.get(), SW_MINIMIZE);
    // Minimising first lets the next launch tell showing apart from restoring.
    ASSERT_TRUE(::IsIconic(window.get()));
    EXPECT_EQ(window.second_launch_while_pumping(name, title), 11u);
    EXPECT_TRUE(::IsWindowVisible(window.get()));
    EXPECT_TRUE(::IsIconic(window.get()));  // SW_SHOW, not SW_RESTORE
}

}  // namespace
}  // namespace vl::platform
