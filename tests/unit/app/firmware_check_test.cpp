/*
 * Tests check_device_firmware against a fake Kelvo on loopback, which answers the device's version
 * request with a body each case sets, and tests get_firmware_status through run_coro. The fixture
 * writes cached images and manifests into temporary folders, keeps a shared status handle and a
 * recording app, and after each check reads back the stored FirmwareStatus and the names of the
 * emitted events.
 */
#include "app/firmware_jobs.hpp"

#include <gtest/gtest.h>

#include "app/firmware_commands.hpp"
#include "fake_kelvo.hpp"
#include "firmware/firmware_cache.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using vl::firmware::FirmwareOperation;
using vl::firmware::FirmwareStatus;
using vl::test::FakeKelvo;

namespace {

class CheckDeviceFirmware : public testing::Test {
  protected:
    CheckDeviceFirmware() {
        target_.host = "127.0.0.1";
        target_.port = kelvo_.port();
        // Every answer comes: time-outs only against hanging, long enough for a busy machine.
        target_.get_connect_timeout = 5s;
        target_.get_receive_timeout = 5s;
        fresh_cache();
    }

    // Writes an image and its JSON manifest; the check takes the cached version and the notes
    // ("notes <version>") from the manifest.
    void cache(const std::string& version) {
        vl::test::write_file(dir_ / ("firmware-" + version + ".bin"), "img");
        vl::test::write_file(dir_ / ("firmware-" + version + ".json"),
                             vl::firmware::firmware_manifest_to_json(
                                 {version, "notes " + version, "d", "s", 3, "https://x/"}));
    }

    // Sets the fake's answer to the version request, runs the check to its end and answers the
    // status it stored.
    FirmwareStatus check(const std::string& device_body) {
        kelvo_.on("GET /cgi-bin/upgrade.cgi", device_body);
        vl::app::check_device_firmware(app_, status_, dir_, target_);
        return status_->get();
    }

    std::vector<std::string> event_names() const {
        std::vector<std::string> names;
        for (auto& e : app_.events())
            names.push_back(e.event);
        return names;
    }

    FakeKelvo kelvo_;
    vl::firmware::DeviceTarget target_;
    // Each case may start from an empty cache of its own.
    void fresh_cache() {
        // Earlier folders stay alive in temps_ until the fixture ends, so a case's cache path
        // remains valid after the next fresh_cache.
        temps_.push_back(std::make_unique<vl::test::TempDir>());
        dir_ = temps_.back()->path();
    }
    std::vector<std::unique_ptr<vl::test::TempDir>> temps_;
    std::filesystem::path dir_;
    vl::test::RecordingAppHandle app_;
    vl::app::FirmwareStatusHandle status_ = vl::runtime::make_shared_value(FirmwareStatus{});
};

// Device 1.4.1 against cached 1.4.2 gives update_available; the operation set beforehand
// (Flashing) is kept, and the offer event carries the same JSON as the status event.
TEST_F(CheckDeviceFirmware, OlderKelvoGetsTheOfferWithTheSamePayloadTwice) {
    cache("1.4.2");
    status_->set({std::nullopt, std::nullopt, false, FirmwareOperation::Flashing, std::nullopt});
    // Members beside "version" are skipped, repeated or not.
    auto record = check(R"({"uptime":11,"version":"1.4.1","uptime":12})");
    EXPECT_EQ(record,
              (FirmwareStatus{"1.4.2", "1.4.1", true, FirmwareOperation::Flashing, "notes 1.4.2"}));
    auto events = app_.events();
    ASSERT_EQ(event_names(),
              (std::vector<std::string>{"firmware-status", "firmware-update-available"}));
    EXPECT_EQ(events[0].payload, vl::firmware::firmware_status_to_json(record));
    EXPECT_EQ(events[1].payload, events[0].payload);
}

// "1.4" equals "1.4.0", so there is no offer; a body without a string version leaves
// device_version empty. With nothing cached, the status keeps the cached version set earlier
// (2.0.0), yet update_available is still cleared.
TEST_F(CheckDeviceFirmware, NoOfferWhenNotOlderUnreadableOrNothingCached) {
    struct Case {
        const char* name;
        std::string cached;  // empty: nothing cached
        std::string body;
        std::optional<std::string> device_version;
    } cases[] = {
        {"same version as array", "1.4.2", "[\"1.4.2\"]", "1.4.2"},
        {"shorter but equal", "1.4.0", "{\"version\":\"1.4\"}", "1.4"},
        {"number", "1.4.2", "{\"version\":142}", std::nullopt},
        {"html", "1.4.2", "<html>500</html>", std::nullopt},
        {"empty cache", "", "{\"version\":\"1.0\"}", "1.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_cache();
        if (!c.cached.empty()) cache(c.cached);
        // Clearing the recorded events keeps each case's list to its own check.
        app_.clear();
        // What the release download set stays when the cache has nothing.
        status_->set({"2.0.0", "0.1", true, FirmwareOperation::Idle, "release notes"});
        auto record = check(c.body);
        EXPECT_EQ(record.device_version, c.device_version);
        EXPECT_FALSE(record.update_available);
        EXPECT_EQ(record.cached_version, c.cached.empty() ? "2.0.0" : c.cached);
        EXPECT_EQ(event_names(), std::vector<std::string>{"firmware-status"});
    }
}

// A port from unused_port has no listener, so the request fails: the device version is cleared,
// while the cached version and notes come from the cache.
TEST_F(CheckDeviceFirmware, UnreachableKelvoClearsAnEarlierDeviceVersion) {
    cache("1.0");
    target_.port = vl::test::unused_port();
    status_->set({"1.0", "0.9", true, FirmwareOperation::Idle, "n"});
    vl::app::check_device_firmware(app_, status_, dir_, target_);
    EXPECT_EQ(status_->get(),
              (FirmwareStatus{"1.0", std::nullopt, false, FirmwareOperation::Idle, "notes 1.0"}));
    EXPECT_EQ(event_names(), std::vector<std::string>{"firmware-status"});
}

// "V1.4.2" against cached 1.4.2 still brings the offer, and a failing emit does not keep the
// record from being stored.
TEST_F(CheckDeviceFirmware, LetterInTheFirstPieceReadsAsOlderAndEmitFailuresAreIgnored) {
    cache("1.4.2");
    app_.fail_emit_ = true;
    auto record = check(R"({"version":"V1.4.2"})");
    EXPECT_TRUE(record.update_available);
    EXPECT_EQ(record.device_version, "V1.4.2");
}

// The default record serialises with nulls; a backslash and a quote in the fields come back
// escaped in the JSON text.
TEST(GetFirmwareStatus, AnswersTheRecordAsJson) {
    vl::app::AppState state{vl::runtime::make_shared_value(vl::link::ConnectionStatus{}),
                            vl::runtime::make_shared_value(FirmwareStatus{})};
    EXPECT_EQ(vl::test::run_coro(vl::app::get_firmware_status(state)).value(),
              "{\"cached_version\":null,\"device_version\":null,\"update_available\":false,"
              "\"operation\":\"idle\",\"notes\":null}");
    state.firmware_status->set({"a\\b", "1", true, FirmwareOperation::Uploading, "\""});
    EXPECT_EQ(vl::test::run_coro(vl::app::get_firmware_status(state)).value(),
              "{\"cached_version\":\"a\\\\b\",\"device_version\":\"1\",\"update_available\":true,"
              "\"operation\":\"uploading\",\"notes\":\"\\\"\"}");
}

}  // namespace
