/*
 * Tests NetworkChangeSubscription and the link network watcher against a fake of the IP Helper
 * register and cancel calls, then once against the real system. The fixture swaps
 * win32::ip_notify_calls() for FakeIpHelper's two functions and puts the saved pair back in
 * TearDown, so every TEST_F goes through the fake. FakeIpHelper's static fields record what was
 * registered and decide what register and cancel answer. Its change() plays Windows calling back
 * with the stored callback and context, so a test can fire changes at will, even after a cancel.
 */
#include "platform/network_change.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "common/log.hpp"
#include "link/network_watcher.hpp"
#include "platform/win32/ip_notify.hpp"

#include "win32_test_support.hpp"

namespace vl::platform {
namespace {

// The context is the std::atomic<int> each test hands to start, so the count stays exact even if
// the callback comes from another thread.
void count_change(void* context) noexcept {
    ++*static_cast<std::atomic<int>*>(context);
}

// Stands in for IP Helper: records the registration and calls back on demand.
struct FakeIpHelper {
    // Address family of the last registration; the tests expect AF_UNSPEC, meaning IPv4 and IPv6
    // in one registration.
    static inline ADDRESS_FAMILY family = 0;
    // Initial-notification flag of the last registration; FALSE is expected so start itself
    // triggers no callback.
    static inline BOOLEAN initial = TRUE;
    static inline PIPINTERFACE_CHANGE_CALLBACK callback = nullptr;
    static inline PVOID context = nullptr;
    // What notify and cancel answer; SetUp resets both to NO_ERROR, and a test sets an error code
    // to force a failure.
    static inline DWORD notify_result = NO_ERROR;
    static inline DWORD cancel_result = NO_ERROR;
    // Handle last given to cancel; SetUp clears it so a test can tell whether cancel ran at all.
    static inline HANDLE cancelled = nullptr;
    // Counts registrations over the whole program and is never reset; registration n gets handle
    // 0x1000 + n, so the first gives 0x1001, the second 0x1002.
    static inline int handles = 0;

    // Records the arguments and hands out a fresh handle even when notify_result is an error code.
    static DWORD WINAPI notify(ADDRESS_FAMILY f, PIPINTERFACE_CHANGE_CALLBACK cb, PVOID ctx,
                               BOOLEAN initial_notification, HANDLE* handle) {
        family = f;
        callback = cb;
        context = ctx;
        initial = initial_notification;
        *handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x1000 + ++handles));
        return notify_result;
    }
    static DWORD WINAPI cancel(HANDLE handle) {
        cancelled = handle;
        return cancel_result;
    }
    // Uses whatever callback and context the last registration stored, so it still reaches the
    // target after a failed cancel.
    static void change() { callback(context, nullptr, MibParameterNotification); }
};

class NetworkChangeFake : public ::testing::Test {
  protected:
    // The real calls are saved before the swap so TearDown can restore them; only the results and
    // cancelled are reset, since every test rewrites the other fields by starting a subscription.
    void SetUp() override {
        saved_ = win32::ip_notify_calls();
        win32::ip_notify_calls() = {&FakeIpHelper::notify, &FakeIpHelper::cancel};
        FakeIpHelper::notify_result = NO_ERROR;
        FakeIpHelper::cancel_result = NO_ERROR;
        FakeIpHelper::cancelled = nullptr;
    }
    void TearDown() override { win32::ip_notify_calls() = saved_; }
    win32::IpNotifyCalls saved_;
};

TEST_F(NetworkChangeFake, RegistersForBothFamiliesWithoutInitialCallAndForwardsEveryChange) {
    std::atomic<int> changes{0};
    auto subscription = NetworkChangeSubscription::start(&count_change, &changes);
    ASSERT_TRUE(subscription);
    EXPECT_EQ(FakeIpHelper::family, AF_UNSPEC);
    EXPECT_EQ(FakeIpHelper::initial, FALSE);
    EXPECT_EQ(changes, 0);
    FakeIpHelper::change();
    FakeIpHelper::change();
    EXPECT_EQ(changes, 2);
    // Rebuilt with the same formula notify used, so this is the handle of this test's own
    // registration.
    const HANDLE registered =
        reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x1000 + FakeIpHelper::handles));
    EXPECT_TRUE(subscription->cancel());
    EXPECT_EQ(FakeIpHelper::cancelled, registered);
    EXPECT_FALSE(subscription->active());
}

TEST_F(NetworkChangeFake, AFailedRegistrationAnswersItsCode) {
    FakeIpHelper::notify_result = ERROR_INVALID_PARAMETER;
    std::atomic<int> changes{0};
    auto subscription = NetworkChangeSubscription::start(&count_change, &changes);
    ASSERT_FALSE(subscription);
    // The Windows code is shown in decimal: ERROR_INVALID_PARAMETER appears as 87.
    EXPECT_EQ(subscription.error(), "NotifyIpInterfaceChange failed with error 87");
}

TEST_F(NetworkChangeFake, AFailedCancelKeepsTheCallbackTargetAlive) {
    std::atomic<int> changes{0};
    auto subscription = NetworkChangeSubscription::start(&count_change, &changes);
    ASSERT_TRUE(subscription);
    FakeIpHelper::cancel_result = ERROR_INVALID_HANDLE;
    auto cancelled = subscription->cancel();
    ASSERT_FALSE(cancelled);
    // The error text is the bare code: ERROR_INVALID_HANDLE gives "6".
    EXPECT_EQ(cancelled.error(), "6");
    // Windows may still call back: the target it was given must still lead to the callback.
    FakeIpHelper::change();
    EXPECT_EQ(changes, 1);
}

// Leaving the inner scope destroys the subscription; a non-null cancelled shows its destructor
// called cancel.
TEST_F(NetworkChangeFake, DroppingAnActiveSubscriptionCancelsIt) {
    std::atomic<int> changes{0};
    {
        auto subscription = NetworkChangeSubscription::start(&count_change, &changes);
        ASSERT_TRUE(subscription);
    }
    EXPECT_NE(FakeIpHelper::cancelled, nullptr);
}

// The watcher of the device link on top: every change fires the wake-up signal, and a failed
// cancel is reported with its code and keeps the signal alive.
TEST_F(NetworkChangeFake, WatcherFiresTheWakeupAndReportsAFailedCancel) {
    std::mutex mutex;
    std::vector<std::string> records;
    // The sink lambda collects records under the mutex, since logging may come from other threads.
    log::configure({"info", "never",
                    [&](std::string_view record) {
                        std::lock_guard lock(mutex);
                        records.emplace_back(record);
                    },
                    false});
    auto wakeup = std::make_shared<runtime::ConnectionWakeup>();
    // Does not own the wakeup, so once the test drops its own reference, expired() tells whether
    // anything else still holds it.
    std::weak_ptr<runtime::ConnectionWakeup> watched = wakeup;
    {
        auto watcher = link::start_network_watcher(wakeup);
        ASSERT_TRUE(watcher);
        FakeIpHelper::change();
        FakeIpHelper::change();
        EXPECT_TRUE(wakeup->is_pending());
        // Set inside the scope so the watcher's destruction at the closing brace meets a failing
        // cancel.
        FakeIpHelper::cancel_result = ERROR_INVALID_HANDLE;
    }
    wakeup.reset();
    EXPECT_FALSE(watched.expired());  // leaked on purpose: Windows may still call back
    FakeIpHelper::change();           // and doing so is safe
    log::configure({});
    std::lock_guard lock(mutex);
    auto has = [&](std::string_view text) {
        for (const auto& r : records)
            if (r.find(text) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(has("Network watcher started"));
    EXPECT_TRUE(has("CancelMibChangeNotify2 failed: 6, leaking Arc to prevent use-after-free"));
    EXPECT_TRUE(has("Network watcher stopped"));
}

using vl::test::under_wine;

// Runs against the real IP Helper with no fake installed; it only checks that registering and
// cancelling both succeed.
TEST(NetworkChangeWin32, RegistersAndCancelsWithTheSystem) {
    // Wine answers NO_ERROR with no handle and never calls back.
    if (under_wine()) GTEST_SKIP() << "IP interface notifications are not implemented by wine";
    std::atomic<int> changes{0};
    auto subscription = NetworkChangeSubscription::start(&count_change, &changes);
    ASSERT_TRUE(subscription) << subscription.error();
    EXPECT_TRUE(subscription->cancel());
}

}  // namespace
}  // namespace vl::platform
