// From the release server to the Kelvo: a release that fails its checks is never cached, so
// nothing of it is ever pushed.
#include <gtest/gtest.h>

#include "app/firmware_commands.hpp"
#include "app/firmware_jobs.hpp"
#include "fake_kelvo.hpp"
#include "firmware/firmware_cache.hpp"
#include "firmware/sha256.hpp"
#include "test_support.hpp"
#include "tls_server.hpp"

using namespace std::chrono_literals;
using vl::firmware::FirmwareManifest;
using vl::firmware::FirmwareStatus;
using vl::test::FakeKelvo;
using vl::test::TlsServer;

namespace {

// The fixture joins a TLS release server, a fake Kelvo and firmware settings that aim the push at
// the fake device's loopback port.
class ReleaseToKelvo : public testing::Test {
  protected:
    void SetUp() override {
        // Every download below goes over TLS to the test server, so without the trusted test CA
        // nothing here can be checked.
        if (!vl::test::kTestCaTrusted) GTEST_SKIP() << "this build does not trust the test CA";
        // The fake answers upgrade, flash and status so that a sound push can run to its end, and
        // it records every request it gets.
        kelvo_.on("POST /cgi-bin/upgrade.cgi", "{\"success\":true}");
        kelvo_.on("POST /cgi-bin/flash.cgi", "");
        kelvo_.on("GET /cgi-bin/status.cgi", "{}");
        settings_.release = {server_.url("/firmware-update.json"), server_.base_url(), 2s, 10s};
        settings_.app_identifier = data_.app_identifier();
        settings_.device.host = "127.0.0.1";
        settings_.device.port = kelvo_.port();
        // Short reboot timings (10 ms, 10 ms, 2) keep a successful push from slowing the test.
        settings_.reboot = {10ms, 10ms, 2};
    }

    // Publishes a manifest for `image` that `tweak` may spoil, downloads, then pushes.
    vl::shell::CommandAnswer download_then_push(TlsServer& server, const std::string& image,
                                                std::function<void(FirmwareManifest&)> tweak) {
        // The manifest starts out matching the image exactly (digest, size, and a URL on the same
        // server), so each tweak spoils only what it changes.
        FirmwareManifest m{
            "3.1", "n", "d", vl::firmware::sha256_hex(image), image.size(), server.url("/fw.bin")};
        tweak(m);
        server.route("/firmware-update.json",
                     {200, "OK", vl::firmware::firmware_manifest_to_json(m)});
        server.route("/fw.bin", {200, "OK", image});
        // Only the manifest URL is repointed, so the impostor server can be used without touching
        // the fixture's settings.
        auto release = settings_.release;
        release.manifest_url = server.url("/firmware-update.json");
        (void)vl::app::download_firmware(data_.cache_dir(), state_.firmware_status, release);
        return vl::test::run_coro(
            vl::app::push_firmware_update(state_, app_, true, settings_, pool_));
    }

    vl::test::DataHome data_;
    TlsServer server_;
    FakeKelvo kelvo_;
    vl::test::RecordingAppHandle app_;
    vl::app::FirmwareSettings settings_;
    vl::runtime::BlockingPool pool_;
    vl::app::AppState state_{vl::runtime::make_shared_value(vl::link::ConnectionStatus{}),
                             vl::runtime::make_shared_value(FirmwareStatus{})};
};

TEST_F(ReleaseToKelvo, ReleasesThatFailTheirChecksNeverReachTheKelvo) {
    // 4096 bytes of 'f' serve as the image in every case but the oversized one.
    std::string image(4096, 'f');
    struct Case {
        const char* name;
        std::function<void(FirmwareManifest&)> tweak;
        std::string image;
    } cases[] = {
        {"image elsewhere", [&](FirmwareManifest& m) { m.url = "https://127.0.0.2:1/fw.bin"; },
         image},
        {"wrong digest", [](FirmwareManifest& m) { m.sha256 = std::string(64, '0'); }, image},
        {"wrong size", [](FirmwareManifest& m) { m.size += 1; }, image},
        {"image over the limit", [](FirmwareManifest& m) { m.size = 100; },
         std::string(20971521, 'x')},
    };
    // All cases share one server and cache folder; a case passes only if its download left nothing
    // cached, so the push answers "No cached firmware available".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = download_then_push(server_, c.image, c.tweak);
        EXPECT_EQ(answer, std::unexpected(std::string("No cached firmware available")));
    }
    // The test CA does not vouch for this server's certificate, so even a manifest that matches
    // its image must be refused.
    TlsServer impostor(TlsServer::Certificate::Untrusted);
    auto answer = download_then_push(impostor, image, [](FirmwareManifest&) {});
    EXPECT_EQ(answer, std::unexpected(std::string("No cached firmware available")));
    // Across all five refused releases, not one request reached the fake Kelvo and no event
    // reached the app.
    EXPECT_TRUE(kelvo_.requests().empty());
    EXPECT_TRUE(app_.events().empty());

    // The same road with a sound release does reach it.
    answer = download_then_push(server_, image, [](FirmwareManifest&) {});
    // With the sound release the push answers "null", and the fake receives exactly one upload
    // whose body is the image byte for byte.
    EXPECT_EQ(answer.value_or(""), "null");
    ASSERT_EQ(kelvo_.requests_to("POST /cgi-bin/upgrade.cgi").size(), 1u);
    EXPECT_EQ(kelvo_.requests_to("POST /cgi-bin/upgrade.cgi")[0].body, image);
}

}  // namespace
