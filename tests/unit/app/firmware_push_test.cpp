/*
 * Drives vl::app::push_firmware_update against FakeKelvo, a local server that answers upgrade,
 * flash and status requests with scripted replies and records every request it receives. The
 * fixture seeds the cache with an image and manifest and runs the push coroutine to completion. It
 * then checks the raw requests, the events sent to RecordingAppHandle (reduced to a compact trail)
 * and the shared firmware record. A push uploads, then flashes, then polls status until the device
 * answers. Faults found before anything is sent come back as command errors with no events. Faults
 * during the push are reported as events, and the command still answers "null".
 */
#include "app/firmware_commands.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <filesystem>

#include "common/json.hpp"
#include "fake_kelvo.hpp"
#include "firmware/firmware_cache.hpp"
#include "firmware/sha256.hpp"
#include "platform/os_error.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vl::firmware::FirmwareManifest;
using vl::firmware::FirmwareOperation;
using vl::firmware::FirmwareStatus;
using vl::test::FakeKelvo;
using vl::test::KelvoReply;
using vl::test::KelvoRequest;

namespace {

const std::string kUpgrade = "POST /cgi-bin/upgrade.cgi";
#ifdef _WIN32
constexpr int kFolderReadError = 5;  // ERROR_ACCESS_DENIED
constexpr int kRefused = 10061;      // WSAECONNREFUSED
#else
constexpr int kFolderReadError = 21;  // EISDIR
constexpr int kRefused = 111;         // ECONNREFUSED
#endif
const std::string kFlash = "POST /cgi-bin/flash.cgi";
const std::string kStatus = "GET /cgi-bin/status.cgi";

class PushFirmware : public testing::Test {
  protected:
    // By default every route succeeds; tests replace single routes with their own handlers.
    void SetUp() override {
        settings_.app_identifier = data_.app_identifier();
        kelvo_.on(kUpgrade, "{\"success\":true}");
        kelvo_.on(kFlash, "ok");
        kelvo_.on(kStatus, "{\"ssid\":\"Kelvo\"}");
        settings_.device.host = "127.0.0.1";
        settings_.device.port = kelvo_.port();
        // Room for a script that reads the record while it answers, on a loaded machine and
        // under Wine; the tests that need an answer never to come set their own.
        settings_.device.get_connect_timeout = 5s;
        settings_.device.get_receive_timeout = 5s;
        settings_.device.push_connect_timeout = 5s;
        settings_.device.push_send_timeout = 10s;
        settings_.device.push_receive_timeout = 10s;
        // The last value matches the four status requests counted when the device never comes
        // back.
        settings_.reboot = {50ms, 20ms, 4};
    }

    // Puts `image` into the cache under a manifest whose digest is `sha256` (the image's own
    // by default).
    void cache(const std::string& version, const std::string& image, std::string sha256 = "") {
        if (sha256.empty()) sha256 = vl::firmware::sha256_hex(image);
        vl::test::write_file(cache_ / ("firmware-" + version + ".bin"), image);
        vl::test::write_file(cache_ / ("firmware-" + version + ".json"),
                             vl::firmware::firmware_manifest_to_json(
                                 {version, "n", "d", sha256, image.size(), "https://x/"}));
    }

    vl::shell::CommandAnswer push(bool keep_settings = true) {
        return vl::test::run_coro(
            vl::app::push_firmware_update(state_, app_, keep_settings, settings_, pool_));
    }

    // "firmware-status:<operation>" or "firmware-progress:<step>:<message>".
    std::vector<std::string> event_trail() const {
        // Every payload is parsed as JSON. Progress events contribute step and message, and every
        // other event is read for its operation field.
        std::vector<std::string> trail;
        for (const auto& e : app_.events()) {
            auto json = nlohmann::json::parse(e.payload);
            if (e.event == "firmware-progress")
                trail.push_back(e.event + ":" + json["step"].get<std::string>() + ":" +
                                json["message"].get<std::string>());
            else
                trail.push_back(e.event + ":" + json["operation"].get<std::string>());
        }
        return trail;
    }

    FirmwareStatus record() const { return state_.firmware_status->get(); }

    vl::test::DataHome data_;
    fs::path cache_ = data_.cache_dir();
    FakeKelvo kelvo_;
    vl::test::RecordingAppHandle app_;
    vl::app::FirmwareSettings settings_;
    vl::runtime::BlockingPool pool_;
    // Cached 1.5.0 is ahead of device 1.4.0; every failing push must leave this record exactly as
    // it is.
    const FirmwareStatus start_{"1.5.0", "1.4.0", true, FirmwareOperation::Idle, "notes"};
    vl::app::AppState state_{vl::runtime::make_shared_value(vl::link::ConnectionStatus{}),
                             vl::runtime::make_shared_value(start_)};
};

TEST_F(PushFirmware, SuccessfulPushSendsImageFlashesWaitsAndRecordsTheNewVersion) {
    std::string image(100000, '\0');
    // i % 256 covers every byte value, including zero, so the body must go out as raw bytes.
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>(i % 256);
    cache("1.5.0", image);
    std::string sha = vl::firmware::sha256_hex(image);
    // The page may read the record while the upload is under way.
    std::string status_during_upload;
    // The handler runs while the upload is being answered, so the status it reads shows the record
    // in mid-push. The extra key in the reply shows that unknown fields are tolerated.
    kelvo_.on(kUpgrade, [&](const KelvoRequest&) {
        status_during_upload =
            vl::test::run_coro(vl::app::get_firmware_status(state_)).value_or("");
        return KelvoReply{FakeKelvo::http("{\"success\":true,\"extra\":[1]}")};
    });

    auto answer = push(true);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, "null");

    auto uploads = kelvo_.requests_to(kUpgrade);
    ASSERT_EQ(uploads.size(), 1u);
    // The head is compared with its terminating blank line added back: an HTTP/1.0 request that
    // carries the image's digest in a header and closes the connection.
    EXPECT_EQ(uploads[0].head + "\r\n\r\n",
              "POST /cgi-bin/upgrade.cgi HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: "
              "application/octet-stream\r\nContent-Length: 100000\r\nX-Firmware-SHA256: " +
                  sha + "\r\nReferer: http://127.0.0.1/\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(uploads[0].body, image);
    auto flashes = kelvo_.requests_to(kFlash);
    ASSERT_EQ(flashes.size(), 1u);
    // 18 is the length of "keep_settings=true".
    EXPECT_EQ(flashes[0].head + "\r\n\r\n" + flashes[0].body,
              "POST /cgi-bin/flash.cgi HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: "
              "application/x-www-form-urlencoded\r\nContent-Length: 18\r\nReferer: "
              "http://127.0.0.1/\r\nConnection: close\r\n\r\nkeep_settings=true");
    EXPECT_EQ(kelvo_.requests_to(kStatus).size(), 1u);
    EXPECT_EQ(kelvo_.requests_to(kStatus)[0].head + "\r\n\r\n",
              "GET /cgi-bin/status.cgi HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");

    // Each step's status event precedes its progress event. The rebooting step reports status
    // waitingforreboot, and complete comes before the final idle.
    EXPECT_EQ(event_trail(), (std::vector<std::string>{
                                 "firmware-status:uploading",
                                 "firmware-progress:uploading:Sending firmware to device...",
                                 "firmware-status:flashing",
                                 "firmware-progress:flashing:Writing firmware...",
                                 "firmware-status:waitingforreboot",
                                 "firmware-progress:rebooting:Waiting for device to restart...",
                                 "firmware-progress:complete:Firmware updated successfully!",
                                 "firmware-status:idle",
                             }));
    EXPECT_EQ(app_.events().back().payload,
              "{\"cached_version\":\"1.5.0\",\"device_version\":\"1.5.0\",\"update_available\":"
              "false,\"operation\":\"idle\",\"notes\":\"notes\"}");
    // Progress payloads list message before step.
    EXPECT_EQ(app_.events()[1].payload,
              "{\"message\":\"Sending firmware to device...\",\"step\":\"uploading\"}");
    EXPECT_EQ(record(),
              (FirmwareStatus{"1.5.0", "1.5.0", false, FirmwareOperation::Idle, "notes"}));
    EXPECT_NE(status_during_upload.find("\"operation\":\"uploading\""), std::string::npos)
        << status_during_upload;
}

TEST_F(PushFirmware, KeepSettingsFalseSendsItsOwnBody) {
    cache("1.5.0", "img");
    ASSERT_TRUE(push(false).has_value());
    auto flashes = kelvo_.requests_to(kFlash);
    ASSERT_EQ(flashes.size(), 1u);
    // 19 is the length of "keep_settings=false".
    EXPECT_NE(flashes[0].head.find("\r\nContent-Length: 19\r\n"), std::string::npos);
    EXPECT_EQ(flashes[0].body, "keep_settings=false");
}

// Every failed upload yields four events: uploading status, uploading progress, idle, then the
// error. The idle status comes before the error.
TEST_F(PushFirmware, UploadFailuresEndWithIdleThenAnErrorAndNoFlash) {
    struct Case {
        std::string reply;
        std::string message;  // a prefix when it ends with ": "
    } cases[] = {
        {FakeKelvo::http("{\"success\":false,\"error\":\"bad image\"}"),
         "Upload failed: bad image"},
        {FakeKelvo::http("[false]"), "Upload failed: "},
        {FakeKelvo::http("<html>500</html>", 500), "Upload failed: Invalid upgrade response: "},
        {"HTTP/1.0 200 OK\r\nno end of head", "Upload failed: Invalid HTTP response"},
        {FakeKelvo::http("\xff\xfe"),
         "Upload failed: Read response failed: stream did not contain valid UTF-8"},
    };
    cache("1.5.0", "img");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        app_.clear();
        kelvo_.on(kUpgrade, [&](const KelvoRequest&) { return KelvoReply{c.reply}; });
        auto answer = push();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, "null");
        auto trail = event_trail();
        ASSERT_EQ(trail.size(), 4u);
        EXPECT_EQ(trail[2], "firmware-status:idle");
        // The "[false]" reply carries no error text, so its message is exactly "Upload failed: ".
        // The other messages ending in ": " are prefixes followed by details.
        if (c.message.ends_with(": ") && c.message != "Upload failed: ")
            EXPECT_TRUE(trail[3].starts_with("firmware-progress:error:" + c.message)) << trail[3];
        else
            EXPECT_EQ(trail[3], "firmware-progress:error:" + c.message);
        EXPECT_EQ(record(), start_);
    }
    EXPECT_TRUE(kelvo_.requests_to(kFlash).empty());
}

// Three local checks on the cached image: size, digest and readability. Each fails the push before
// any request is sent.
TEST_F(PushFirmware, ChecksOnTheImageStopThePushBeforeAnythingReachesTheKelvo) {
    // One byte over the limit, as the expected message shows.
    std::string image(20971521, 'a');
    cache("1.5.0", image);
    ASSERT_TRUE(push().has_value());
    EXPECT_EQ(event_trail().back(),
              "firmware-progress:error:Upload failed: Firmware file too large (20971521 bytes, "
              "max 20971520)");

    app_.clear();
    fs::remove_all(cache_);
    cache("1.5.0", "original image");
    std::string expected = vl::firmware::sha256_hex("original image");
    // Overwrites the image after its manifest was written with the original digest, so the digest
    // check fails.
    vl::test::write_file(cache_ / "firmware-1.5.0.bin", "tampered image");
    ASSERT_TRUE(push().has_value());
    EXPECT_EQ(event_trail().back(),
              "firmware-progress:error:Upload failed: Firmware integrity check failed: expected " +
                  expected + ", got " + vl::firmware::sha256_hex("tampered image") +
                  " (possible tampering or corruption)");

    // An image name taken by a folder: there is an entry, but nothing to read.
    app_.clear();
    fs::remove(cache_ / "firmware-1.5.0.bin");
    // The read error code differs by platform, hence kFolderReadError.
    fs::create_directories(cache_ / "firmware-1.5.0.bin");
    ASSERT_TRUE(push().has_value());
    EXPECT_EQ(event_trail().back(),
              "firmware-progress:error:Upload failed: Failed to read firmware file: " +
                  vl::platform::os_error_text(kFolderReadError));
    // None of the three pushes sent any request.
    EXPECT_TRUE(kelvo_.requests().empty());
    EXPECT_EQ(record(), start_);
}

TEST_F(PushFirmware, FlashRequestRefusedEndsWithThreeStatusEvents) {
    cache("1.5.0", "img");
    // The fake stops listening after answering the upload, so the flash connection is refused. The
    // six events are the upload and flash status and progress pairs, then idle, then the error.
    kelvo_.on(kUpgrade, [](const KelvoRequest&) {
        return KelvoReply{FakeKelvo::http("{\"success\":true}"), false, /*stop_listening=*/true};
    });
    ASSERT_TRUE(push().has_value());
    auto trail = event_trail();
    EXPECT_EQ(trail.size(), 6u);
    EXPECT_EQ(trail[4], "firmware-status:idle");
    EXPECT_TRUE(trail[5].starts_with("firmware-progress:error:Flash failed: Connection failed: "))
        << trail[5];
    // The OS error code of the refusal is carried in the message.
    EXPECT_NE(trail[5].find("(os error " + std::to_string(kRefused) + ")"), std::string::npos)
        << trail[5];
    EXPECT_EQ(record(), start_);
}

// Whatever the flash reply (error status, no answer or a malformed head), the push goes on to the
// reboot wait and reports completion at index 6.
TEST_F(PushFirmware, FlashAnswerIsNeverExamined) {
    // One flash answer never comes. The upload's answer waits under the same time-out, so it
    // stays long enough for a loaded machine.
    settings_.device.push_receive_timeout = 5s;
    cache("1.5.0", "img");
    KelvoReply replies[] = {
        {FakeKelvo::http("error", 500)},
        {"", /*hang=*/true},  // never answers: the receive time-out passes
        {"\xff no head"},
    };
    for (const auto& reply : replies) {
        app_.clear();
        kelvo_.on(kFlash, [&](const KelvoRequest&) { return reply; });
        ASSERT_TRUE(push().has_value());
        auto trail = event_trail();
        // A trail of eight entries is expected; the assertion prints the last entry when fewer
        // arrive.
        ASSERT_GE(trail.size(), 7u) << trail.back();
        EXPECT_EQ(trail.back(), "firmware-status:idle");
        EXPECT_EQ(trail[6], "firmware-progress:complete:Firmware updated successfully!");
    }
}

TEST_F(PushFirmware, KelvoThatNeverComesBackEndsWithErrorThenIdle) {
    cache("1.5.0", "img");
    // A head that never ends makes every status poll fail, so the push gives up after its
    // configured number of polls.
    kelvo_.on(kStatus, [](const KelvoRequest&) { return KelvoReply{"HTTP/1.0 200 OK\r\n"}; });
    auto answer = push();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, "null");
    EXPECT_EQ(kelvo_.requests_to(kStatus).size(), 4u);
    auto trail = event_trail();
    ASSERT_EQ(trail.size(), 8u);
    // The text says 3 minutes even with the short reboot settings used here.
    EXPECT_EQ(trail[6],
              "firmware-progress:error:Device did not respond: Device did not respond within 3 "
              "minutes");
    EXPECT_EQ(trail[7], "firmware-status:idle");
    EXPECT_EQ(record(), start_);
}

// Each error must come before any event, request or change to the record.
TEST_F(PushFirmware, CommandErrorsComeBeforeAnythingIsSentOrEmitted) {
    auto expect_error = [&](const std::string& text) {
        auto answer = push();
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), text);
        EXPECT_TRUE(app_.events().empty());
        EXPECT_TRUE(kelvo_.requests().empty());
        EXPECT_EQ(record(), start_);
    };
    expect_error("No cached firmware available");
    cache("1.5.0", "img");
    fs::remove(cache_ / "firmware-1.5.0.bin");
    // Another version's image does not stand in for the manifest's own.
    vl::test::write_file(cache_ / "firmware-1.4.0.bin", "img");
    expect_error("No cached firmware available");

    // take_away reports whether the data folder could be removed; when it could not, this check is
    // skipped.
    if (vl::test::DataHome::take_away()) expect_error("No app data dir: unknown path");
}

// Two pushes interleaved on one io_context both complete: two uploads, two flashes, four progress
// events each, and the record ends Idle.
TEST_F(PushFirmware, TwoPushesAtOnceBothRun) {
    cache("1.5.0", "img");
    asio::io_context io;
    auto first = asio::co_spawn(
        io, vl::app::push_firmware_update(state_, app_, true, settings_, pool_), asio::use_future);
    auto second = asio::co_spawn(
        io, vl::app::push_firmware_update(state_, app_, false, settings_, pool_), asio::use_future);
    io.run();
    EXPECT_EQ(first.get().value_or(""), "null");
    EXPECT_EQ(second.get().value_or(""), "null");
    EXPECT_EQ(kelvo_.requests_to(kUpgrade).size(), 2u);
    EXPECT_EQ(kelvo_.requests_to(kFlash).size(), 2u);
    EXPECT_EQ(app_.events_named("firmware-progress").size(), 8u);
    EXPECT_EQ(record().operation, FirmwareOperation::Idle);
}

}  // namespace

namespace {

// The dispatcher's form: awaited inside a coroutine, with the program's own settings. Without a
// data folder it answers before any traffic.
TEST(PushFirmwareUpdate, ProgramFormAnswersItsEarlyErrorsWhenAwaited) {
    // The skip covers systems where the data folder cannot be removed.
    if (!vl::test::DataHome::take_away()) GTEST_SKIP() << "this system always has a data folder";
    vl::test::RecordingAppHandle app;
    vl::app::AppState state{vl::runtime::make_shared_value(vl::link::ConnectionStatus{}),
                            vl::runtime::make_shared_value(FirmwareStatus{})};
    auto body = [&]() -> asio::awaitable<vl::shell::CommandAnswer> {
        co_return co_await vl::app::push_firmware_update(state, app, true);
    };
    auto answer = vl::test::run_coro(body());
    // The error is the command's unexpected value, and no events were emitted.
    EXPECT_EQ(answer, std::unexpected(std::string("No app data dir: unknown path")));
    EXPECT_TRUE(app.events().empty());
}

}  // namespace
