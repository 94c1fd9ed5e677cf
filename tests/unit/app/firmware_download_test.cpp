/*
 * Exercises vl::app::download_firmware end to end against a local TLS server. The fixture
 * publishes a manifest route and image routes on TlsServer, runs the download into a cache folder
 * under a temporary directory, and then checks three things: the returned error text, the files
 * left in the cache and the shared FirmwareStatus record. Each test follows the same order: seed
 * cache files and routes, call run(), then inspect. The cases cover a clean store that removes
 * other versions, an already cached version, manifest faults that must leave everything untouched,
 * image faults that record the release but leave no final image, and file system faults at each
 * storing step.
 */
#include "app/firmware_jobs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>

#include "firmware/firmware_cache.hpp"
#include "firmware/sha256.hpp"
#include "platform/os_error.hpp"
#include "test_support.hpp"
#include "tls_server.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vl::firmware::firmware_manifest_to_json;
using vl::firmware::FirmwareManifest;
using vl::firmware::FirmwareStatus;
using vl::firmware::sha256_hex;
using vl::test::TlsResponse;
using vl::test::TlsServer;

namespace {

// Largest image size the download accepts. The manifest cases use kLimit + 1 and kLimit itself to
// bracket the check, and the expected error texts print both numbers.
constexpr std::uint64_t kLimit = 20971520;

class DownloadFirmware : public testing::Test {
  protected:
    void SetUp() override {
        // The server presents a certificate signed by the test CA, so without that trust no fetch
        // in this suite could succeed.
        if (!vl::test::kTestCaTrusted) GTEST_SKIP() << "this build does not trust the test CA";
    }

    vl::firmware::ReleaseServer release() const {
        // Far above a loopback request's time on a loaded machine.
        return {server_.url("/firmware-update.json"), server_.base_url(), 30s, 60s};
    }

    // Publishes `manifest` as the release and `image` at its address.
    FirmwareManifest publish(std::string version, const std::string& image) {
        // The digest and size are computed from `image` itself, so the published manifest matches
        // the served bytes.
        FirmwareManifest m{version,      "notes " + version,
                           "2026-12-01", sha256_hex(image),
                           image.size(), server_.url("/images/" + version + ".bin")};
        // The manifest is served in the same JSON form the cache stores, so tests can compare a
        // cached .json byte for byte with firmware_manifest_to_json.
        publish_manifest(firmware_manifest_to_json(m));
        server_.route("/images/" + version + ".bin", {200, "OK", image});
        return m;
    }
    // The text is served as given, malformed or not, and status and reason let the manifest cases
    // return answers other than 200.
    void publish_manifest(std::string text, int status = 200, std::string reason = "OK") {
        server_.route("/firmware-update.json", {status, reason, std::move(text)});
    }

    // Each call is a full download against the fixture's cache_ and status_, so in looped cases
    // the effects of earlier calls remain unless the case resets them.
    std::expected<void, std::string> run() {
        return vl::app::download_firmware(cache_, status_, release());
    }

    // The error_code form of the iterator yields no entries when the cache folder does not exist
    // or is a file, so such cases get an empty set instead of an exception.
    std::set<std::string> cache_files() const {
        std::set<std::string> names;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(cache_, ec))
            names.insert(e.path().filename().string());
        return names;
    }

    FirmwareStatus status() const { return status_->get(); }

    TlsServer server_;
    vl::test::TempDir temp_;
    // A nested path that does not exist yet, so tests can check whether the download created the
    // folder at all.
    fs::path cache_ = temp_ / "data/com.velmorandi.link/firmware";
    // Starting record: cached version unset, device version "1.0", update available, operation
    // Uploading, no notes. A download is expected to touch only the cached version and notes.
    vl::app::FirmwareStatusHandle status_ = vl::runtime::make_shared_value(FirmwareStatus{
        std::nullopt, "1.0", true, vl::firmware::FirmwareOperation::Uploading, std::nullopt});
};

// Leftovers of version 1.1 (image, manifest and a partial .tmp) must go, while notes.txt, which
// does not follow the firmware-<version> naming, stays.
TEST_F(DownloadFirmware, StoresAVerifiedImageWithItsManifestAndRemovesOtherVersions) {
    vl::test::write_file(cache_ / "firmware-1.1.bin", "old");
    vl::test::write_file(cache_ / "firmware-1.1.json", "{}");
    vl::test::write_file(cache_ / "firmware-1.1.bin.tmp", "part");
    vl::test::write_file(cache_ / "notes.txt", "mine");
    // Each byte is i*7 mod 251; for example, byte 40 is 280 % 251 = 29. The content repeats only
    // every 251 bytes and contains zero bytes, so any shifted or truncated copy would fail the
    // comparison.
    std::string image(300000, '\0');
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>(i * 7 % 251);
    FirmwareManifest m{"1.4.2",           "Fixes \"things\"", "2026-12-01",
                       sha256_hex(image), image.size(),       server_.url("/images/1.4.2.bin")};
    // A key the program does not know is accepted and not kept.
    std::string text = firmware_manifest_to_json(m);
    // Index 1 is just after the opening brace, and the trailing comma keeps the object valid JSON.
    text.insert(1, "\"channel\":{\"a\":[1,2]},");
    publish_manifest(text);
    server_.route("/images/1.4.2.bin", {200, "OK", image});

    auto outcome = run();
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(cache_files(),
              (std::set<std::string>{"firmware-1.4.2.bin", "firmware-1.4.2.json", "notes.txt"}));
    EXPECT_EQ(vl::test::read_file(cache_ / "firmware-1.4.2.bin"), image);
    EXPECT_EQ(vl::test::read_file(cache_ / "firmware-1.4.2.json"), firmware_manifest_to_json(m));
    // Only the release fields change; the rest of the record is left alone.
    EXPECT_EQ(status(),
              (FirmwareStatus{"1.4.2", "1.0", true, vl::firmware::FirmwareOperation::Uploading,
                              "Fixes \"things\""}));
}

// The cached .bin does not even match the published digest, yet the image URL is not requested and
// the cached manifest is not rewritten. The existing files are trusted by name.
TEST_F(DownloadFirmware, AlreadyCachedVersionIsNotFetchedAgainButItsNotesAreTaken) {
    std::string image = "image bytes";
    auto m = publish("2.0", image);
    vl::test::write_file(cache_ / "firmware-2.0.bin", "whatever is there");
    vl::test::write_file(cache_ / "firmware-2.0.json", "old manifest");
    vl::test::write_file(cache_ / "firmware-1.0.bin", "older");

    auto outcome = run();
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(server_.hits("/images/2.0.bin"), 0);
    EXPECT_EQ(vl::test::read_file(cache_ / "firmware-2.0.json"), "old manifest");
    EXPECT_TRUE(fs::exists(cache_ / "firmware-1.0.bin"));  // no clean-up
    EXPECT_EQ(status().notes, "notes 2.0");
    EXPECT_EQ(status().cached_version, "2.0");
}

// The cache keeps the published release, not the highest version: a cached 9.9 is removed. An
// empty version string still produces file names, here firmware-.bin and firmware-.json.
TEST_F(DownloadFirmware, OlderReleaseReplacesANewerCachedOneAndEmptyVersionNamesFiles) {
    vl::test::write_file(cache_ / "firmware-9.9.bin", "newer");
    vl::test::write_file(cache_ / "firmware-9.9.json", "{}");
    publish("", "tiny");
    auto outcome = run();
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(cache_files(), (std::set<std::string>{"firmware-.bin", "firmware-.json"}));
    EXPECT_EQ(status().cached_version, "");
}

// Builds a manifest for the four-byte image "abcd". Its URL defaults to /images/x.bin on the given
// server, a path no test routes, and each argument lets a case break one field.
std::string valid_manifest_text(TlsServer& server, std::string version = "1.0",
                                std::uint64_t size = 4, std::string url = "") {
    return firmware_manifest_to_json({version, "n", "d", sha256_hex("abcd"), size,
                                      url.empty() ? server.url("/images/x.bin") : url});
}

TEST_F(DownloadFirmware, ManifestFaultsLeaveCacheAndStatusUntouched) {
    std::string host = server_.base_url().substr(8);
    host.pop_back();
    // A body of 70000 bytes starting with "[]" and padded with spaces. The case expects only the
    // "Invalid manifest JSON: " prefix.
    std::string big(70000, ' ');
    big.replace(0, 2, "[]");
    // Puts the two bytes of a UTF-8 "é" after 65535 spaces. The expected error reports invalid
    // UTF-8, so the body is cut between the character's two bytes.
    std::string cut_in_char(65535, ' ');
    cut_in_char += "\xc3\xa9";
    // The base URL without its slash ends in the port digits. Appending "9" gives the same host on
    // another port, which must also be rejected.
    std::string port_prefix = server_.base_url();
    port_prefix.pop_back();
    struct Case {
        std::string body;
        int status;
        std::string reason;
        std::string expected;
        // When set, `expected` is only a prefix, because the rest of the text comes from the
        // transport or the parser.
        bool prefix_only;
    } cases[] = {
        {"missing", 404, "Not Found", "Failed to fetch manifest: ", true},
        {"", 204, "No Content", "Manifest returned status 204 No Content", false},
        {big, 200, "OK", "Invalid manifest JSON: ", true},
        {cut_in_char, 200, "OK", "Failed to read manifest body: stream did not contain valid UTF-8",
         false},
        {"{\"version\":\"1\"}", 200, "OK", "Invalid manifest JSON: missing field `notes`", false},
        {valid_manifest_text(server_, "1.0", 4, "http://" + host + "/images/x.bin"), 200, "OK",
         "Manifest URL is not from " + host, false},
        {valid_manifest_text(server_, "1.0", 4, port_prefix + "9/images/x.bin"), 200, "OK",
         "Manifest URL is not from " + host, false},
        {valid_manifest_text(server_, "1.4.2-beta"), 200, "OK",
         "Manifest version contains invalid characters", false},
        {valid_manifest_text(server_, "1.0", kLimit + 1), 200, "OK",
         "Firmware size 20971521 exceeds limit 20971520", false},
    };
    // Captured once, since no case may change the record.
    FirmwareStatus before = status();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        publish_manifest(c.body, c.status, c.reason);
        auto outcome = run();
        ASSERT_FALSE(outcome.has_value());
        if (c.prefix_only)
            EXPECT_TRUE(outcome.error().starts_with(c.expected)) << outcome.error();
        else
            EXPECT_EQ(outcome.error(), c.expected);
        EXPECT_EQ(status(), before);
        // Every manifest fault is caught before the cache folder is created.
        EXPECT_FALSE(fs::exists(cache_));
        EXPECT_EQ(server_.hits("/images/x.bin"), 0);
    }
}

// At exactly kLimit the size check passes. This shows because the release is recorded and the
// failure comes from the image fetch.
TEST_F(DownloadFirmware, LargestAllowedSizePassesThePhaseOneCheck) {
    publish_manifest(valid_manifest_text(server_, "1.0", kLimit));
    auto outcome = run();
    // It gets as far as the image request (which the server answers 404).
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().starts_with("Download failed: ")) << outcome.error();
    EXPECT_EQ(status().cached_version, "1.0");
}

// A server without a trusted certificate fails at the manifest fetch, and the record keeps its
// unset cached version.
TEST_F(DownloadFirmware, AServerWithoutATrustedCertificateIsNeverRead) {
    TlsServer rogue(TlsServer::Certificate::Untrusted);
    rogue.route("/firmware-update.json", {200, "OK", valid_manifest_text(rogue)});
    auto outcome = vl::app::download_firmware(
        cache_, status_, {rogue.url("/firmware-update.json"), rogue.base_url(), 5s, 5s});
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().starts_with("Failed to fetch manifest: ")) << outcome.error();
    EXPECT_EQ(status().cached_version, std::nullopt);
}

// Each row: what the image server does, the text, and what the ".bin.tmp" file holds
// afterwards (nothing: it is gone).
TEST_F(DownloadFirmware, ImageFaultsRecordTheReleaseAndLeaveTheCacheAsExpected) {
    // Every case publishes version 3.0 and expects the release fields to be set on a default
    // record, whatever goes wrong with the image.
    std::string image(50000, 'x');
    std::string sha = sha256_hex(image);
    std::string upper = sha;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    std::string longer = image + "tail";
    const std::string earlier = "earlier";
    // The fourth field is the number of body bytes sent before the server stops; with hang_up set
    // it closes the connection instead of stalling.
    TlsResponse head_then_close{200, "OK", image, 0};
    head_then_close.hang_up = true;
    // The digest is checked before the size: "more bytes than size" fails on the digest even
    // though its length is also wrong. The size error appears only when the digest matches. A tmp
    // of nullopt means the .tmp file must be gone; "earlier" means the stale partial file was not
    // touched.
    struct Case {
        const char* name;
        TlsResponse response;
        std::string sha256;
        std::uint64_t size;
        std::string expected;
        bool prefix_only;
        std::optional<std::string> tmp;
    } cases[] = {
        {"404", {404, "Not Found", "gone"}, sha, image.size(), "Download failed: ", true, earlier},
        {"204",
         {204, "No Content", ""},
         sha,
         image.size(),
         "Download returned status 204 No Content",
         false,
         earlier},
        {"upper-case digest",
         {200, "OK", image},
         upper,
         image.size(),
         "SHA-256 mismatch: expected " + upper + ", got " + sha,
         false,
         std::nullopt},
        {"more bytes than size",
         {200, "OK", longer},
         sha,
         image.size(),
         "SHA-256 mismatch: expected " + sha + ", got " + sha256_hex(longer),
         false,
         std::nullopt},
        {"size differs, digest matches",
         {200, "OK", image},
         sha,
         image.size() - 1,
         "Size mismatch: expected 49999, got 50000",
         false,
         std::nullopt},
        {"stalls mid-body",
         {200, "OK", image, 20000},
         sha,
         image.size(),
         "Read error during download: ",
         true,
         image.substr(0, 20000)},
        // The file is made when the head is in, so the earlier partial download is gone even
        // though no body byte came.
        {"stalls after the head",
         {200, "OK", image, 0},
         sha,
         image.size(),
         "Read error during download: ",
         true,
         ""},
        {"closes after the head", head_then_close, sha, image.size(),
         "Read error during download: ", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty cache plus a stale partial file, so the tmp expectation
        // shows whether this run opened the temp file. The 404 and 204 cases never open it.
        fs::remove_all(cache_);
        // A partial download of an earlier run, to see whether it stays or goes.
        vl::test::write_file(cache_ / "firmware-3.0.bin.tmp", earlier);
        // Resets the record so each case checks only what its own run wrote.
        status_->set(FirmwareStatus{});
        publish_manifest(firmware_manifest_to_json(
            {"3.0", "n3", "d", c.sha256, c.size, server_.url("/images/3.0.bin")}));
        server_.route("/images/3.0.bin", c.response);
        auto release = this->release();
        release.image_timeout = 5s;  // the stalled bodies wait it out
        auto outcome = vl::app::download_firmware(cache_, status_, release);
        ASSERT_FALSE(outcome.has_value());
        if (c.prefix_only)
            EXPECT_TRUE(outcome.error().starts_with(c.expected)) << outcome.error();
        else
            EXPECT_EQ(outcome.error(), c.expected);
        const fs::path tmp = cache_ / "firmware-3.0.bin.tmp";
        EXPECT_EQ(fs::exists(tmp), c.tmp.has_value());
        if (c.tmp && fs::exists(tmp)) {
            EXPECT_EQ(vl::test::read_file(tmp), *c.tmp);
        }
        // No case may leave a final image or manifest; those appear only after a verified
        // download.
        EXPECT_FALSE(fs::exists(cache_ / "firmware-3.0.bin"));
        EXPECT_FALSE(fs::exists(cache_ / "firmware-3.0.json"));
        EXPECT_EQ(status(), (FirmwareStatus{"3.0", std::nullopt, false,
                                            vl::firmware::FirmwareOperation::Idle, "n3"}));
    }
}

#ifndef _WIN32
// Writing into /dev/full fails whoever runs the test, root included. The server hangs up after
// more than one of the writer's blocks, so the write has failed before the receive does.
TEST_F(DownloadFirmware, AFailedWriteIsTheErrorEvenWhenTheReceiveFailsAfterIt) {
    std::string image(200000, 'w');
    publish_manifest(firmware_manifest_to_json(
        {"6.0", "n6", "d", sha256_hex(image), image.size(), server_.url("/images/6.0.bin")}));
    TlsResponse hang_up{200, "OK", image, 100000};
    hang_up.hang_up = true;
    server_.route("/images/6.0.bin", hang_up);
    fs::create_directories(cache_);
    // Opening the symlinked temp path succeeds, but every write to /dev/full fails with ENOSPC,
    // which is the expected error text.
    fs::create_symlink("/dev/full", cache_ / "firmware-6.0.bin.tmp");

    auto outcome = run();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "Write error: " + vl::platform::os_error_text(ENOSPC));
    EXPECT_FALSE(fs::exists(cache_ / "firmware-6.0.bin"));
    // The release was recorded before the transfer, so it survives the write error.
    EXPECT_EQ(status().cached_version, "6.0");
}
#endif

// The manifest declares 100 bytes, but the server sends kLimit + 1. The transfer stops once the
// received total passes the limit, and not even the .tmp file remains.
TEST_F(DownloadFirmware, ABodyOverTheLimitIsCutAtTheCrossingChunkWhateverSizeSays) {
    std::string image(kLimit + 1, 'z');
    publish_manifest(firmware_manifest_to_json(
        {"4.0", "n", "d", sha256_hex(image), 100, server_.url("/images/4.0.bin")}));
    server_.route("/images/4.0.bin", {200, "OK", image});
    auto outcome = run();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "Download exceeded size limit");
    EXPECT_TRUE(cache_files().empty());
    EXPECT_EQ(status().cached_version, "4.0");
}

// Each case puts a file or folder where one step expects to create something. `left` lists what
// the cache folder holds after that step fails, showing what the earlier steps had written.
TEST_F(DownloadFirmware, FileSystemFaultsLeaveWhatTheirStepHadWritten) {
    std::string image = "firmware image";
    publish("5.0", image);
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string expected_prefix;
        std::set<std::string> left;
    } cases[] = {
        {"cache folder is a file",
         [&] { vl::test::write_file(cache_, "a file"); },
         "Failed to create cache dir: ",
         {}},
        {"temp file name taken by a folder",
         [&] { fs::create_directories(cache_ / "firmware-5.0.bin.tmp/x"); },
         "Failed to create temp file: ",
         {"firmware-5.0.bin.tmp"}},
        {"image name taken by a folder",
         [&] { fs::create_directories(cache_ / "firmware-5.0.bin/x"); },
         "Failed to rename firmware file: ",
         {"firmware-5.0.bin", "firmware-5.0.bin.tmp"}},
        {"manifest name taken by a folder",
         [&] { fs::create_directories(cache_ / "firmware-5.0.json/x"); },
         "Failed to write manifest file: ",
         {"firmware-5.0.bin", "firmware-5.0.json"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cache_);
        status_->set(FirmwareStatus{});
        c.setup();
        auto outcome = run();
        ASSERT_FALSE(outcome.has_value());
        EXPECT_TRUE(outcome.error().starts_with(c.expected_prefix)) << outcome.error();
        // In the first case cache_ is a plain file, so there is no listing to compare.
        if (fs::is_directory(cache_)) {
            EXPECT_EQ(cache_files(), c.left);
        }
        // All four faults occur after the manifest fetch, so the release fields are recorded in
        // each.
        EXPECT_EQ(status().cached_version, "5.0");
        EXPECT_EQ(status().notes, "notes 5.0");
    }
    // The verified download of the rename case stays whole.
    fs::remove_all(cache_);
    // The inner x makes the folder non-empty, so renaming the temp file onto it fails and the
    // verified temp file stays.
    fs::create_directories(cache_ / "firmware-5.0.bin/x");
    (void)run();
    EXPECT_EQ(vl::test::read_file(cache_ / "firmware-5.0.bin.tmp"), image);
}

}  // namespace
