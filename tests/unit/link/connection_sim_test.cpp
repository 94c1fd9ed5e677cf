// The connection task against the simulated Kelvo (the built tools/kelvo-sim on loopback):
// the real device-list, device-name and status-page exchanges end to end.
#include "link/connection.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "kelvo_sim_process.hpp"
#include "runtime/worker_pool.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vl::test::until;

namespace {

// Counts the simulator's log lines that contain the text, which the test uses as a count of
// requests of each kind.
std::size_t count_lines(const vl::test::KelvoSimProcess& sim, std::string_view text) {
    std::size_t n = 0;
    for (const auto& line : sim.lines())
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

}  // namespace

TEST(ConnectionTaskWithSimulator, FollowsTheKelvoThroughADropAndBack) {
    // The simulator leaves 1-1.2 without a name, so that bus ID gets the display name and keeps
    // the names request repeating.
    vl::test::KelvoSimProcess sim({"--unnamed", "1-1.2"});
    vl::test::RecordingAppHandle app;
    std::mutex mutex;
    // SSIDs handed to the re-join callback, read under the same mutex the callback takes.
    std::vector<std::string> rejoined;
    {
        // The pools live in the inner scope, so they and the task end before the simulator and the
        // recorder the task reports to.
        vl::runtime::WorkerPool pool(2);
        vl::runtime::BlockingPool jobs;
        auto wakeup = std::make_shared<vl::runtime::ConnectionWakeup>();
        auto status = vl::runtime::make_shared_value(
            vl::link::ConnectionStatus{vl::link::ConnectionState::Disconnected, "127.0.0.1", {}});
        vl::link::ConnectionOptions options;
        // Short waits make each cycle quick, so the request counts below are reached soon.
        options.start_delay = 0ms;
        options.usbip_port = sim.usbip_port();
        options.wait_connected = 40ms;
        options.wait_reconnecting = 20ms;
        options.names.port = sim.web_port();
        options.ssid.port = sim.web_port();
        options.rejoin_wifi = [&](const std::string& ssid) {
            std::lock_guard lock(mutex);
            rejoined.push_back(ssid);
        };
        options.pool = &jobs;
        asio::co_spawn(pool.executor(), vl::link::connection_task(app, status, wakeup, options),
                       asio::detached);
        auto events = [&] { return app.events_named("connection-status"); };

        // One event means one publication; later cycles with an unchanged status publish nothing.
        ASSERT_TRUE(until([&] { return events().size() == 1; }));
        auto first = nlohmann::json::parse(events()[0].payload);
        EXPECT_EQ(first["state"], "connected");
        ASSERT_EQ(first["devices"].size(), 4u);
        // The Kelvo's names where it has one; the parser's display name where it has none.
        EXPECT_NE(first["devices"][0]["product_name"], "1-1.1 [0781:5567]");
        EXPECT_EQ(first["devices"][1]["busid"], "1-1.2");
        EXPECT_TRUE(first["devices"][1]["product_name"].get<std::string>().starts_with("1-1.2 ["));

        // Connected and stable: one USB/IP connection; the names are asked for again only
        // because 1-1.2 stays unnamed, the status page only once.
        ASSERT_TRUE(until([&] { return count_lines(sim, "usbip devlist") >= 6; }));
        EXPECT_EQ(count_lines(sim, "usbip connect"), 1u);
        EXPECT_EQ(count_lines(sim, "GET /cgi-bin/status.cgi"), 1u);
        EXPECT_GE(count_lines(sim, "GET /cgi-bin/usbnames.cgi"), 5u);
        EXPECT_EQ(events().size(), 1u);

        // Taking USB/IP down makes the next cycle publish reconnecting, and the re-join is asked
        // for with the SSID read earlier from the status page.
        EXPECT_EQ(sim.control("usbip down"), "ok");
        ASSERT_TRUE(until([&] { return events().size() == 2; }));
        EXPECT_EQ(nlohmann::json::parse(events()[1].payload)["state"], "reconnecting");
        EXPECT_TRUE(until([&] {
            std::lock_guard lock(mutex);
            return rejoined == std::vector<std::string>{"Velmorandi-Link"};
        }));
        // Bringing it back publishes connected again with the same device list, names included.
        EXPECT_EQ(sim.control("usbip up"), "ok");
        ASSERT_TRUE(until([&] { return events().size() == 3; }));
        EXPECT_EQ(nlohmann::json::parse(events()[2].payload)["state"], "connected");
        EXPECT_EQ(nlohmann::json::parse(events()[2].payload)["devices"], first["devices"])
            << "names kept in the cache across the drop";
    }
}
