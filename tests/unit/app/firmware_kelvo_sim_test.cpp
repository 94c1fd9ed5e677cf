// The version check and the push against the simulated Kelvo (tools/kelvo-sim).
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/firmware_commands.hpp"
#include "app/firmware_jobs.hpp"
#include "firmware/firmware_cache.hpp"
#include "firmware/sha256.hpp"
#include "kelvo_sim_process.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using vl::firmware::FirmwareOperation;
using vl::firmware::FirmwareStatus;

// A full round trip against the simulator process: a seeded cache offers 1.1.0 to a device
// reporting 1.0.0, the push uploads and flashes it, and a later check finds no update.
TEST(FirmwareWithKelvoSim, OfferedUpdateIsPushedFlashedAndTheKelvoComesBackWithIt) {
    vl::test::KelvoSimProcess sim({"--firmware-version", "1.0.0", "--reboot-ms", "400"});
    vl::test::TempDir temp;
    ::setenv("XDG_DATA_HOME", temp.path().c_str(), 1);
    auto cache = vl::firmware::firmware_cache_dir().value();
    std::string image = "KELVO-FIRMWARE 1.1.0\n" + std::string(200000, '\x5a');
    vl::test::write_file(cache / "firmware-1.1.0.bin", image);
    // The manifest's digest and size are taken from the image; its URL is never fetched, since the
    // push reads only cached files.
    vl::test::write_file(
        cache / "firmware-1.1.0.json",
        vl::firmware::firmware_manifest_to_json(
            {"1.1.0", "Better", "d", vl::firmware::sha256_hex(image), image.size(), "https://x/"}));

    vl::app::FirmwareSettings settings;
    settings.device.host = "127.0.0.1";
    settings.device.port = sim.web_port();
    settings.reboot = {100ms, 100ms, 30};
    vl::test::RecordingAppHandle app;
    vl::app::AppState state{vl::runtime::make_shared_value(vl::link::ConnectionStatus{}),
                            vl::runtime::make_shared_value(FirmwareStatus{})};

    // The check records the device's version and, because it differs from the cached one, emits
    // exactly one update-available event.
    vl::app::check_device_firmware(app, state.firmware_status, cache, settings.device);
    EXPECT_EQ(state.firmware_status->get(),
              (FirmwareStatus{"1.1.0", "1.0.0", true, FirmwareOperation::Idle, "Better"}));
    ASSERT_EQ(app.events_named("firmware-update-available").size(), 1u);

    vl::runtime::BlockingPool pool;
    auto answer =
        vl::test::run_coro(vl::app::push_firmware_update(state, app, false, settings, pool));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // On success the command answers "null"; progress and outcome travel as events.
    EXPECT_EQ(*answer, "null");
    auto progress = app.events_named("firmware-progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().payload,
              "{\"message\":\"Firmware updated successfully!\",\"step\":\"complete\"}");
    // The simulator's output lines confirm the uploaded byte count, the flash flag sent and the
    // version it reboots into.
    EXPECT_TRUE(
        sim.wait_for_line("upgrade accepted version=1.1.0 bytes=" + std::to_string(image.size())));
    EXPECT_TRUE(sim.wait_for_line("flash keep_settings=false version=1.1.0"));
    EXPECT_TRUE(sim.wait_for_line("reboot up version=1.1.0"));
    // After the reboot the device version equals the cached one, so update_available turns false.
    EXPECT_EQ(state.firmware_status->get(),
              (FirmwareStatus{"1.1.0", "1.1.0", false, FirmwareOperation::Idle, "Better"}));

    // The next check finds the Kelvo on the new version: no offer.
    app.clear();
    vl::app::check_device_firmware(app, state.firmware_status, cache, settings.device);
    EXPECT_EQ(state.firmware_status->get().device_version, "1.1.0");
    EXPECT_FALSE(state.firmware_status->get().update_available);
    EXPECT_TRUE(app.events_named("firmware-update-available").empty());
}
