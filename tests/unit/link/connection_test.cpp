#include "link/connection.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <condition_variable>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "fake_kelvo.hpp"
#include "fake_usbip_server.hpp"
#include "log_capture.hpp"
#include "runtime/worker_pool.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vl::link::ConnectionState;
using vl::link::ConnectionStatus;
using vl::test::until;
using vl::test::fake::FakeDevice;

namespace {

constexpr std::string_view kTarget = "velmorandi_link::connection";
const std::string kNames = "GET /cgi-bin/usbnames.cgi";
const std::string kStatus = "GET /cgi-bin/status.cgi";

}  // namespace

// The task against a loopback Kelvo with shrunk timings. Members are destroyed in reverse
// order: the runtime (and with it the task) goes before the fakes it talks to.
class ConnectionTask : public ::testing::Test {
  protected:
    vl::test::RecordingAppHandle app;
    vl::test::fake::LogCapture logs{"velmorandi_link::connection=debug"};
    vl::test::fake::FakeUsbipServer kelvo;
    vl::test::FakeKelvo names;
    vl::test::FakeKelvo status_page;
    std::mutex mutex;
    std::optional<std::string> ssid_answer = "KelvoNet";
    int lookups = 0;
    std::vector<Clock::time_point> rejoins;
    vl::runtime::WorkerPool pool{2};
    vl::runtime::BlockingPool jobs;
    std::shared_ptr<vl::runtime::ConnectionWakeup> wakeup =
        std::make_shared<vl::runtime::ConnectionWakeup>();
    vl::runtime::SharedHandle<ConnectionStatus> status = vl::runtime::make_shared_value(
        ConnectionStatus{ConnectionState::Disconnected, "127.0.0.1", {}});

    // Shrunk timings; the SSID lookup and the re-join are recorded in-process.
    vl::link::ConnectionOptions options() {
        vl::link::ConnectionOptions o;
        o.start_delay = 0ms;
        o.usbip_port = kelvo.port();
        o.usbip_connect_timeout = 300ms;
        o.wait_connected = 30ms;
        o.wait_reconnecting = 15ms;
        o.wait_disconnected = 60ms;
        o.reconnect_window = 600ms;
        o.wifi_reconnect_backoff = {0ms, 100ms, 200ms, 300ms, 400ms};
        o.devlist = {500ms, 500ms, 500ms, 500ms};
        o.names = {names.port(), 300ms, 300ms, 300ms};
        o.ssid = {status_page.port(), 300ms};
        o.lookup_ssid = [this](const std::string& host) {
            EXPECT_EQ(host, "127.0.0.1");
            std::lock_guard lock(mutex);
            ++lookups;
            return ssid_answer;
        };
        o.rejoin_wifi = [this](const std::string& ssid) {
            EXPECT_EQ(ssid, "KelvoNet");
            std::lock_guard lock(mutex);
            rejoins.push_back(Clock::now());
        };
        o.pool = &jobs;
        return o;
    }
    // The program's own time-outs, for tests that count requests and wait for none to expire.
    // Under load the shrunk ones fail a cycle now and then, and a request the task gave up on
    // reaches a fake's record late, after publications that came later.
    vl::link::ConnectionOptions patient_options() {
        auto o = options();
        o.usbip_connect_timeout = vl::link::ConnectionOptions{}.usbip_connect_timeout;
        o.devlist = {};
        o.names = {names.port()};
        o.ssid = {status_page.port()};
        return o;
    }
    void start(vl::link::ConnectionOptions o) {
        asio::co_spawn(pool.executor(), vl::link::connection_task(app, status, wakeup, o),
                       asio::detached);
    }
    std::vector<std::string> states() const {
        std::vector<std::string> out;
        for (const auto& e : app.events_named("connection-status"))
            out.push_back(nlohmann::json::parse(e.payload)["state"].get<std::string>());
        return out;
    }
    nlohmann::json last_payload() const {
        auto events = app.events_named("connection-status");
        return events.empty() ? nlohmann::json() : nlohmann::json::parse(events.back().payload);
    }
    std::vector<std::string> changes() const { return logs.messages("INFO", kTarget); }
    int lookup_count() {
        std::lock_guard lock(mutex);
        return lookups;
    }
    std::size_t rejoin_count() {
        std::lock_guard lock(mutex);
        return rejoins.size();
    }
};

TEST_F(ConnectionTask, NoKelvoPublishesDisconnectedOnceAndNeverRejoins) {
    kelvo.stop();
    start(options());
    ASSERT_TRUE(until([&] { return logs.messages("DEBUG", kTarget).size() >= 4; }));
    EXPECT_EQ(states(), std::vector<std::string>{"disconnected"});
    EXPECT_EQ(last_payload(),
              nlohmann::json::parse(R"({"state":"disconnected","host":"127.0.0.1","devices":[]})"));
    EXPECT_EQ(changes(), std::vector<std::string>{"[conn] None \u2192 Disconnected (0 devices)"});
    auto debug = logs.messages("DEBUG", kTarget)[0];
    EXPECT_TRUE(debug.starts_with(fmt::format(
        "[conn] Connect to 127.0.0.1 failed: Failed to connect to 127.0.0.1:{}: ", kelvo.port())))
        << debug;
    EXPECT_EQ(rejoin_count(), 0u);
    EXPECT_EQ(lookup_count(), 0);
}

TEST_F(ConnectionTask, ADropWithAKnownSsidRejoinsOnScheduleThenGivesUp) {
    kelvo.set_devices({{"/sys/devices/usb1/1-1", "1-1"}});
    auto o = options();
    // Room enough in the window for five failing cycles on a busy machine.
    o.reconnect_window = 1s;
    start(o);
    ASSERT_TRUE(until([&] { return states().size() == 1; }));
    EXPECT_EQ(states()[0], "connected");
    // Read before the stop: the program's own moment of loss can only come later.
    auto lost = Clock::now();
    kelvo.stop();
    ASSERT_TRUE(until([&] { return states().size() == 3; }));
    auto given_up = Clock::now();
    EXPECT_EQ(states(), (std::vector<std::string>{"connected", "reconnecting", "disconnected"}));
    EXPECT_EQ(changes(), (std::vector<std::string>{
                             "[conn] None \u2192 Connected (1 devices)",
                             "[conn] Some(Connected) \u2192 Reconnecting (0 devices)",
                             "[conn] Some(Reconnecting) \u2192 Disconnected (0 devices)"}));
    EXPECT_GE(given_up - lost, o.reconnect_window);
    // All five were started before the program gave up, within its window; they run on the
    // pool, so the last may still be queued.
    ASSERT_TRUE(until([&] { return rejoin_count() >= 5; }));
    std::vector<Clock::time_point> seen;
    {
        std::lock_guard lock(mutex);
        seen = rejoins;
    }
    // Each one ran no earlier than its back-off after the loss. The pool may run any of them
    // late, so the gaps between them say nothing.
    for (std::size_t i = 0; i < seen.size(); ++i)
        EXPECT_GE(seen[i] - lost, o.wifi_reconnect_backoff[i]) << i;
    EXPECT_EQ(lookup_count(), 1);
    // The SSID was forgotten with the loss: the next connection looks it up again.
    kelvo.start();
    ASSERT_TRUE(until([&] { return states().size() == 4; }));
    EXPECT_TRUE(until([&] { return lookup_count() == 2; }));
    // The new lookup was queued on the pool after anything started while disconnected.
    EXPECT_EQ(rejoin_count(), 5u) << "five re-joins in all, none after giving up";
}

TEST_F(ConnectionTask, TheFirstRejoinStartsInTheCycleThatNoticesTheLoss) {
    kelvo.set_devices({});
    auto o = options();
    // No window: the cycle after the loss gives up, so only the loss cycle can re-join.
    o.reconnect_window = 0ms;
    start(o);
    ASSERT_TRUE(until([&] { return states().size() == 1; }));
    kelvo.stop();
    ASSERT_TRUE(until([&] { return states().size() == 3; }));
    EXPECT_EQ(states(), (std::vector<std::string>{"connected", "reconnecting", "disconnected"}));
    EXPECT_TRUE(until([&] { return rejoin_count() == 1; }));
}

TEST_F(ConnectionTask, WithoutAnSsidNoRejoinIsTriedAndTheLookupRepeats) {
    ssid_answer.reset();
    kelvo.set_devices({});
    start(options());
    ASSERT_TRUE(until([&] { return lookup_count() >= 3; })) << "asked in every connected cycle";
    kelvo.stop();
    ASSERT_TRUE(until([&] { return states().size() == 3; }));
    EXPECT_EQ(states(), (std::vector<std::string>{"connected", "reconnecting", "disconnected"}));
    EXPECT_EQ(rejoin_count(), 0u);
}

TEST_F(ConnectionTask, TheLinkBackWhileReconnectingResetsTheLossButKeepsTheSsid) {
    kelvo.set_devices({});
    auto o = options();
    // One re-join per loss however long the test takes: the second back-off and the window
    // outlast it.
    o.wifi_reconnect_backoff = {0ms, 1h};
    o.reconnect_window = 2h;
    start(o);
    ASSERT_TRUE(until([&] { return states().size() == 1; }));
    kelvo.stop();
    ASSERT_TRUE(until([&] { return states().size() == 2; }));
    kelvo.start();
    ASSERT_TRUE(until([&] { return states().size() == 3; }));
    EXPECT_EQ(states(), (std::vector<std::string>{"connected", "reconnecting", "connected"}));
    EXPECT_EQ(changes().back(), "[conn] Some(Reconnecting) \u2192 Connected (0 devices)");
    EXPECT_EQ(lookup_count(), 1);
    // The re-join runs on the blocking pool, not ordered with the next cycle's status.
    EXPECT_TRUE(until([&] { return rejoin_count() == 1; }));
    // A new loss counts from zero again: its first re-join has no back-off to wait for.
    kelvo.stop();
    ASSERT_TRUE(until([&] { return states().size() == 4; }));
    EXPECT_TRUE(until([&] { return rejoin_count() == 2; }));
}

TEST_F(ConnectionTask, AKeptConnectionTheKelvoClosedIsReplacedInTheSameCycle) {
    kelvo.set_devices({{"/sys/devices/usb1/1-1", "1-1"}});
    kelvo.close_after_reply(true);
    start(options());
    ASSERT_TRUE(until([&] { return kelvo.requests() >= 5; }));
    EXPECT_EQ(states(), std::vector<std::string>{"connected"});
    auto reused = logs.messages("DEBUG", kTarget);
    ASSERT_FALSE(reused.empty());
    EXPECT_TRUE(reused[0].starts_with("[conn] Reused stream failed: ")) << reused[0];
    EXPECT_TRUE(reused[0].ends_with(", reconnecting")) << reused[0];
    EXPECT_GE(kelvo.connections(), 5);
    EXPECT_EQ(status->get().state, ConnectionState::Connected);
}

TEST_F(ConnectionTask, AStableConnectedKelvoCostsOneExchangePerCycleOnOneConnection) {
    kelvo.set_devices({{"/sys/devices/usb1/1-1", "1-1"}, {"/sys/devices/usb1/1-2", "1-2"}});
    names.reply(kNames, vl::test::http_ok(R"([["1-1","SanDisk Cruzer"],["1-2","Hub"]])"));
    status_page.reply(kStatus, vl::test::http_ok(R"({"ssid":"KelvoNet"})"));
    auto o = patient_options();
    o.lookup_ssid = nullptr;  // the real lookup against the status page
    start(o);
    ASSERT_TRUE(until([&] { return kelvo.requests() >= 8; }));
    EXPECT_EQ(kelvo.connections(), 1);
    EXPECT_EQ(names.requests().size(), 1u);
    EXPECT_EQ(status_page.requests().size(), 1u);
    EXPECT_EQ(states(), std::vector<std::string>{"connected"});
    auto devices = last_payload()["devices"];
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]["product_name"], "SanDisk Cruzer");
    EXPECT_EQ(devices[1]["product_name"], "Hub");
    // The shared record is the published one, replaced every cycle.
    EXPECT_EQ(vl::link::connection_status_to_json(status->get()),
              app.events_named("connection-status").back().payload);
}

TEST_F(ConnectionTask, NamesAreAskedForOnlyWhileAListedBusIdHasNone) {
    kelvo.set_devices({{"/sys/devices/usb1/1-1", "1-1", 0x0781, 0x5567},
                       {"/sys/devices/usb1/1-2", "1-2", 0x0403, 0x6001}});
    names.reply(kNames, vl::test::http_ok(R"([["1-1","SanDisk Cruzer"]])"));
    start(patient_options());
    // A cycle's name request is answered before its next device list is asked for.
    auto cycles_later = [&](int n) {
        auto cycles = kelvo.requests();
        return until([&] { return kelvo.requests() >= cycles + n; });
    };
    ASSERT_TRUE(until([&] { return names.requests().size() >= 3; })) << "1-2 stays unnamed";
    EXPECT_EQ(states().size(), 1u);
    EXPECT_EQ(last_payload()["devices"][1]["product_name"], "1-2 [0403:6001]");

    names.reply(kNames, vl::test::http_ok(R"([["1-2","FTDI Serial"]])"));
    ASSERT_TRUE(until([&] { return states().size() == 2; })) << "a name change publishes";
    auto devices = last_payload()["devices"];
    EXPECT_EQ(devices[0]["product_name"], "SanDisk Cruzer") << "kept from the cache";
    EXPECT_EQ(devices[1]["product_name"], "FTDI Serial");
    auto asked = names.requests().size();
    ASSERT_TRUE(cycles_later(3));
    EXPECT_EQ(names.requests().size(), asked) << "all named: no more requests";

    // An empty list: no request, and the cache is emptied.
    kelvo.set_devices({});
    ASSERT_TRUE(until([&] { return states().size() == 3; }));
    ASSERT_TRUE(cycles_later(3));
    EXPECT_EQ(names.requests().size(), asked);
    names.reply(kNames, vl::test::http_ok("[]"));
    kelvo.set_devices({{"/sys/devices/usb1/1-1", "1-1", 0x0781, 0x5567}});
    ASSERT_TRUE(until([&] { return states().size() == 4; }));
    EXPECT_GT(names.requests().size(), asked) << "the forgotten name is asked for again";
    EXPECT_EQ(last_payload()["devices"][0]["product_name"], "1-1 [0781:5567]");
}

TEST_F(ConnectionTask, ANameIsAskedForAgainWhenAnotherDeviceTakesItsBusId) {
    kelvo.set_devices({{"/sys/devices/usb1/1-1.1", "1-1.1", 0x0781, 0x5567}});
    names.reply(kNames, vl::test::http_ok(R"([["1-1.1","Flash Drive"]])"));
    start(patient_options());
    ASSERT_TRUE(until([&] { return states().size() == 1; }));
    EXPECT_EQ(last_payload()["devices"][0]["product_name"], "Flash Drive");
    auto asked = names.requests().size();

    // The bus ID stays listed in every cycle; only the device behind it changes.
    names.reply(kNames, vl::test::http_ok(R"([["1-1.1","Unifying Receiver"]])"));
    kelvo.set_devices({{"/sys/devices/usb1/1-1.1", "1-1.1", 0x046d, 0xc52b}});
    ASSERT_TRUE(until([&] { return states().size() == 2; }));
    auto device = last_payload()["devices"][0];
    EXPECT_EQ(device["vendor_id"], 0x046d);
    EXPECT_EQ(device["product_name"], "Unifying Receiver");
    EXPECT_EQ(names.requests().size(), asked + 1);

    auto cycles = kelvo.requests();
    ASSERT_TRUE(until([&] { return kelvo.requests() >= cycles + 3; }));
    EXPECT_EQ(names.requests().size(), asked + 1) << "named again: no more requests";
    EXPECT_EQ(states().size(), 2u);
}

TEST_F(ConnectionTask, ABurstOfWakeupsDuringACycleEndsOnlyTheNextWait) {
    // A USB/IP port that holds the first connection until the burst has been fired, so the
    // burst lands while that cycle is busy, and hangs up on the later ones at once. It notes
    // when each cycle reached it.
    std::vector<Clock::time_point> reached;
    std::condition_variable burst_fired;
    bool fired = false;
    auto cycles = [&] {
        std::lock_guard lock(mutex);
        return reached.size();
    };
    vl::test::fake::LoopbackServer slow([&](int) {
        std::unique_lock lock(mutex);
        reached.push_back(Clock::now());
        if (reached.size() == 1) burst_fired.wait_for(lock, 30s, [&] { return fired; });
    });
    auto o = options();
    o.usbip_port = slow.port();
    o.wait_disconnected = 5s;
    start(o);
    ASSERT_TRUE(until([&] { return cycles() == 1; }));
    for (int i = 0; i < 5; ++i)
        wakeup->fire();
    Clock::time_point released;
    {
        std::lock_guard lock(mutex);
        released = Clock::now();
        fired = true;
    }
    burst_fired.notify_all();
    ASSERT_TRUE(until([&] { return cycles() == 3; }));
    EXPECT_EQ(states(), std::vector<std::string>{"disconnected"});
    std::lock_guard lock(mutex);
    // The first cycle ends after the release; a full wait would keep the second one that long.
    EXPECT_LT(reached[1] - released, o.wait_disconnected) << "the next wait ends at once";
    EXPECT_GE(reached[2] - reached[1], o.wait_disconnected)
        << "the wait after that runs its full time";
}

TEST_F(ConnectionTask, AFailedEmissionStillCountsAsSent) {
    kelvo.stop();
    app.fail_emit_ = true;
    start(options());
    // The second cycle's connect record means the first cycle's emission is over.
    ASSERT_TRUE(until([&] { return logs.messages("DEBUG", kTarget).size() >= 2; }));
    app.fail_emit_ = false;
    ASSERT_TRUE(until([&] { return logs.messages("DEBUG", kTarget).size() >= 5; }));
    EXPECT_TRUE(app.events().empty()) << "the unchanged status is not sent again";
    EXPECT_EQ(changes().size(), 1u);
    EXPECT_EQ(status->get().state, ConnectionState::Disconnected);
}
