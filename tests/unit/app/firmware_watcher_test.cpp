/*
 * Tests the firmware watcher coroutine, which on each cycle reads the shared connection state.
 * When the Kelvo is away, the watcher downloads the release into the cache. When it is connected,
 * the watcher asks the Kelvo for its version once, until a later cycle finds it away again. The
 * fixture serves a manifest for version 2.0 while the fake Kelvo reports 1.0, so a check made
 * after a download has something to announce. Each test spawns the watcher on a private
 * io_context, drives it from the test thread with run_for or run_until, and changes the shared
 * connection state between runs; downloads are counted as manifest fetches and checks as version
 * queries to the Kelvo.
 */
#include "app/firmware_watcher.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "fake_kelvo.hpp"
#include "firmware/sha256.hpp"
#include "test_support.hpp"
#include "tls_server.hpp"

using namespace std::chrono_literals;
using vl::firmware::FirmwareStatus;
using vl::link::ConnectionState;
using vl::test::FakeKelvo;
using vl::test::TlsServer;

namespace {

const std::string kManifest = "/firmware-update.json";
// The request the fake Kelvo sees when the watcher asks for its version; checks() counts these.
const std::string kVersionQuery = "GET /cgi-bin/upgrade.cgi";

class FirmwareWatcher : public testing::Test {
  protected:
    void SetUp() override {
        if (!vl::test::kTestCaTrusted) GTEST_SKIP() << "this build does not trust the test CA";
        // The manifest's digest and size are taken from this image, so the download passes its
        // checks and fills the cache with version 2.0.
        std::string image = "image";
        server_.route(kManifest, {200, "OK",
                                  vl::firmware::firmware_manifest_to_json(
                                      {"2.0", "n", "d", vl::firmware::sha256_hex(image),
                                       image.size(), server_.url("/fw.bin")})});
        server_.route("/fw.bin", {200, "OK", image});
        kelvo_.on(kVersionQuery, "{\"version\":\"1.0\"}");
        settings_.release = {server_.url(kManifest), server_.base_url(), 30s, 30s};
        settings_.app_identifier = data_.app_identifier();
        settings_.device.host = "127.0.0.1";
        settings_.device.port = kelvo_.port();
    }

    // Default timings are 50 ms and 200 ms; the first test expects no download before 50 ms have
    // passed.
    void start(ConnectionState state, vl::app::FirmwareWatcherTimings timings = {50ms, 200ms}) {
        // The state is set before spawning, so the watcher's very first cycle already sees it.
        set_state(state);
        asio::co_spawn(
            io_, vl::app::firmware_watcher(app_, connection_, firmware_, timings, settings_, pool_),
            asio::detached);
    }
    void set_state(ConnectionState state) {
        // Writes through the same shared handle the watcher was given, so the next cycle sees the
        // change.
        connection_->with([&](vl::link::ConnectionStatus& s) { s.state = state; });
    }
    // Runs the watcher on this thread until `done` holds; between runs it is idle or in a job.
    template <class F>
    bool run_until(F done, std::chrono::milliseconds limit = 60s) {
        // Polls in 5 ms slices so done() is rechecked between slices; it returns false once the
        // limit passes, leaving the caller's ASSERT to fail instead of hanging the run.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            io_.run_for(5ms);
        }
        return true;
    }
    // Runs the watcher for `span` and leaves it in its wait between cycles.
    void run_for(std::chrono::milliseconds span) { io_.run_for(span); }
    int checks() const { return static_cast<int>(kelvo_.requests_to(kVersionQuery).size()); }
    // Counts manifest fetches, not image fetches, because the image is fetched only while the
    // cache lacks it.
    int downloads() const { return server_.hits(kManifest); }

    vl::test::DataHome data_;
    TlsServer server_;
    FakeKelvo kelvo_;
    vl::test::RecordingAppHandle app_;
    vl::app::FirmwareSettings settings_;
    vl::runtime::SharedHandle<vl::link::ConnectionStatus> connection_ =
        vl::runtime::make_shared_value(vl::link::ConnectionStatus{});
    vl::app::FirmwareStatusHandle firmware_ = vl::runtime::make_shared_value(FirmwareStatus{});
    asio::io_context io_;
    vl::runtime::BlockingPool pool_;  // after io_: its jobs end before io_ goes
};

TEST_F(FirmwareWatcher, AwayKelvoMeansADownloadEveryCycleAfterTheStartDelay) {
    auto started = std::chrono::steady_clock::now();
    start(ConnectionState::Disconnected);
    // 30 ms is under the 50 ms start delay, so no cycle has run yet.
    run_for(30ms);
    EXPECT_EQ(downloads(), 0);
    ASSERT_TRUE(run_until([&] { return downloads() == 1 && firmware_->get().cached_version; }));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
    EXPECT_EQ(firmware_->get().cached_version, "2.0");
    // Reconnecting must count as away, so each further cycle downloads again: two more cycles
    // bring the count to 3.
    set_state(ConnectionState::Reconnecting);  // counts as away
    ASSERT_TRUE(run_until([&] { return downloads() == 3; }));
    EXPECT_EQ(checks(), 0);
    EXPECT_EQ(server_.hits("/fw.bin"), 1);  // cached after the first run
    EXPECT_TRUE(app_.events().empty());     // the download tells nobody
}

TEST_F(FirmwareWatcher, ConnectedKelvoIsCheckedOnceUntilACycleFindsItAway) {
    start(ConnectionState::Connected);
    // The check has ended once it has told the pages.
    ASSERT_TRUE(run_until([&] { return app_.events_named("firmware-status").size() == 1; }));
    EXPECT_EQ(checks(), 1);
    // 700 ms spans several 200 ms cycles while connected; the check count stays at one and nothing
    // is downloaded.
    run_for(700ms);
    EXPECT_EQ(checks(), 1);
    EXPECT_EQ(downloads(), 0);

    // Going away lets a cycle download; coming back then allows a second check, which now compares
    // 2.0 in the cache with 1.0 on the Kelvo and raises one update-available event.
    set_state(ConnectionState::Disconnected);
    ASSERT_TRUE(run_until([&] { return downloads() == 1; }));
    set_state(ConnectionState::Connected);
    // Now the cache holds 2.0 and the Kelvo runs 1.0.
    ASSERT_TRUE(
        run_until([&] { return app_.events_named("firmware-update-available").size() == 1; }));
    EXPECT_EQ(checks(), 2);
}

TEST_F(FirmwareWatcher, NoDataFolderSkipsTheCheckButTheCycleStillCounts) {
    // take_away removes the data folder; where it cannot, there is nothing to test.
    if (!vl::test::DataHome::take_away()) GTEST_SKIP() << "this system always has a data folder";
    // A zero start delay makes cycles begin at once while the folder is missing.
    start(ConnectionState::Connected, {0ms, 200ms});
    run_for(300ms);  // one or two cycles, none with a folder
    EXPECT_EQ(checks(), 0);
    data_.bring_back();  // the watcher is between cycles
    run_for(500ms);
    // The folder is back, yet no check runs: the cycles without a folder counted as the one check,
    // and only a cycle that finds the Kelvo away allows another.
    EXPECT_EQ(checks(), 0);
    EXPECT_EQ(downloads(), 0);
    set_state(ConnectionState::Disconnected);
    ASSERT_TRUE(run_until([&] { return downloads() == 1; }));
    set_state(ConnectionState::Connected);
    ASSERT_TRUE(run_until([&] { return checks() == 1; }));
}

}  // namespace
