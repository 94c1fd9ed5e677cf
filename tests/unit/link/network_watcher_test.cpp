#include "link/network_watcher.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fake_usbip_server.hpp"
#include "link/connection.hpp"
#include "log_capture.hpp"
#include "netns.hpp"
#include "runtime/worker_pool.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vl::runtime::ConnectionWakeup;

namespace {

// These tests change the network, so they run only inside a private network namespace:
// outside one, the test runs itself again under `unshare -n` and reports the child's outcome.
bool in_private_namespace() {
    return std::getenv("VL_PRIVATE_NETNS") != nullptr;
}

int run_in_private_namespace() {
    if (std::system("unshare -n true >/dev/null 2>&1") != 0) return 77;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string command = "unshare -n env VL_PRIVATE_NETNS=1 '" + self +
                          "' --gtest_filter=" + info->test_suite_name() + "." + info->name();
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

#define RUN_IN_PRIVATE_NAMESPACE()                                                              \
    if (!in_private_namespace()) {                                                              \
        int code = run_in_private_namespace();                                                  \
        if (code == 77) GTEST_SKIP() << "cannot make a private network namespace (unshare -n)"; \
        EXPECT_EQ(code, 0) << "the run inside the private network namespace failed";            \
        return;                                                                                 \
    }                                                                                           \
    ASSERT_EQ(std::system("ip link set lo up"), 0)

void change_network(int n) {
    std::string command = "ip addr add 10.77." + std::to_string(n / 250) + "." +
                          std::to_string(n % 250 + 1) + "/32 dev lo";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

}  // namespace

TEST(NetworkWatcher, AnAddressChangeEndsAWaitAtOnce) {
    RUN_IN_PRIVATE_NAMESPACE();
    vl::test::fake::LogCapture logs("info");
    auto wakeup = std::make_shared<ConnectionWakeup>();
    auto watcher = vl::link::start_network_watcher(wakeup);
    ASSERT_TRUE(watcher) << watcher.error();
    EXPECT_EQ(logs.messages("INFO", "velmorandi_link::network_watcher"),
              std::vector<std::string>{"Network watcher started"});
    watcher->wait_until_drained();
    EXPECT_FALSE(wakeup->is_pending()) << "no notification at registration";

    vl::runtime::WorkerPool pool(1);
    auto woken = asio::co_spawn(pool.executor(), wakeup->wait_for(8s), asio::use_future);
    auto start = Clock::now();
    ASSERT_TRUE(vl::test::add_loopback_address(0));
    // Whether the wait had begun or the firing was kept for it, it ends long before its 8 s
    // timer; the 50 ms goal is the benchmark's (bench/network_watcher_bench.cpp).
    ASSERT_EQ(woken.wait_for(6s), std::future_status::ready);
    auto latency = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    EXPECT_TRUE(woken.get());
    std::cout << "address added -> 8 s wait ended: " << latency << " ms\n";
}

TEST(NetworkWatcher, ABurstOfChangesEndsOnlyTheNextWaitOnce) {
    RUN_IN_PRIVATE_NAMESPACE();
    auto wakeup = std::make_shared<ConnectionWakeup>();
    auto watcher = vl::link::start_network_watcher(wakeup);
    ASSERT_TRUE(watcher) << watcher.error();
    for (int i = 0; i < 6; ++i)
        change_network(i);
    // Every message of the burst has fired the signal before the first wait begins.
    watcher->wait_until_drained();
    EXPECT_TRUE(wakeup->is_pending());
    auto [first, second] = vl::test::run_coro([&]() -> asio::awaitable<std::pair<bool, bool>> {
        bool a = co_await wakeup->wait_for(2s);
        bool b = co_await wakeup->wait_for(200ms);
        co_return std::pair{a, b};
    }());
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
}

TEST(NetworkWatcher, StoppingEndsTheNotificationsAndTheSignalLivesOn) {
    RUN_IN_PRIVATE_NAMESPACE();
    vl::test::fake::LogCapture logs("info");
    auto wakeup = std::make_shared<ConnectionWakeup>();
    {
        auto watcher = vl::link::start_network_watcher(wakeup);
        ASSERT_TRUE(watcher) << watcher.error();
        EXPECT_EQ(wakeup.use_count(), 2);
    }
    EXPECT_EQ(wakeup.use_count(), 1);
    EXPECT_EQ(logs.messages("INFO", "velmorandi_link::network_watcher"),
              (std::vector<std::string>{"Network watcher started", "Network watcher stopped"}));
    change_network(0);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(wakeup->is_pending());
    wakeup->fire();
    EXPECT_TRUE(wakeup->is_pending());
}

// The whole road: a network change during the connection task's 8 s disconnected wait
// starts the next cycle at once.
TEST(NetworkWatcher, ANetworkChangeStartsTheNextDisconnectedCycleAtOnce) {
    RUN_IN_PRIVATE_NAMESPACE();
    // A USB/IP port that accepts and hangs up: every cycle fails and stays disconnected. It
    // notes when each cycle reached it.
    std::mutex mutex;
    std::vector<Clock::time_point> reached;
    vl::test::fake::LoopbackServer kelvo([&](int) {
        std::lock_guard lock(mutex);
        reached.push_back(Clock::now());
    });
    vl::test::RecordingAppHandle app;
    {
        // The runtime goes last: its task holds the signal until it is destroyed.
        vl::runtime::WorkerPool pool(2);
        vl::runtime::BlockingPool jobs;
        auto wakeup = std::make_shared<ConnectionWakeup>();
        auto watcher = vl::link::start_network_watcher(wakeup);
        ASSERT_TRUE(watcher) << watcher.error();
        auto status = vl::runtime::make_shared_value(
            vl::link::ConnectionStatus{vl::link::ConnectionState::Disconnected, "127.0.0.1", {}});
        vl::link::ConnectionOptions options;
        options.start_delay = 0ms;
        options.usbip_port = kelvo.port();
        options.pool = &jobs;
        asio::co_spawn(pool.executor(), vl::link::connection_task(app, status, wakeup, options),
                       asio::detached);
        auto until = [&](auto done) {
            for (auto end = Clock::now() + 5s; !done() && Clock::now() < end;)
                std::this_thread::sleep_for(1ms);
            return done();
        };
        ASSERT_TRUE(until([&] { return app.events().size() == 1; }));
        std::this_thread::sleep_for(100ms);
        ASSERT_EQ(kelvo.accepted(), 1);
        auto start = Clock::now();
        change_network(0);
        ASSERT_TRUE(until([&] {
            std::lock_guard lock(mutex);
            return reached.size() == 2;
        }));
        auto latency = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        std::cout << "address added -> next cycle's connect: " << latency << " ms\n";
        // Without the change the second cycle could not start before the first one's wait
        // was over; how soon it comes is the benchmark's to hold.
        std::lock_guard lock(mutex);
        ASSERT_EQ(reached.size(), 2u);
        EXPECT_LT(reached[1] - reached[0], options.wait_disconnected);
    }
    EXPECT_EQ(app.events().size(), 1u);
}

TEST(NetworkWatcher, AFailedStartNamesTheCallAndTheErrorNumber) {
    // No descriptor left to open: the subscription's first call fails. Only the platform call
    // runs under the limit (the sanitizers' own checks need descriptors too).
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    auto started = vl::platform::NetworkChangeSubscription::start([](void*) noexcept {}, nullptr);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), fmt::format("socket(AF_NETLINK) failed with error {}", EMFILE));
}
