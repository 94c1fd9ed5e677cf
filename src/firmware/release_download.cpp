#include "firmware/release_download.hpp"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "common/text.hpp"
#include "firmware/firmware_cache.hpp"
#include "firmware/sha256.hpp"
#include "link/kelvo.hpp"
#include "net/https_client.hpp"
#include "platform/file_io.hpp"
#include "platform/os_error.hpp"

namespace vl::firmware {

namespace fs = std::filesystem;
using net::http_status_text;
using net::https_get;
using net::HttpsReader;

namespace {

constexpr std::size_t kDownloadChunk = 8192;

std::string system_text(const std::error_code& ec) {
    return platform::os_error_text(ec.value());
}

std::optional<std::string> write_file(const fs::path& path, std::string_view bytes) {
    auto file = platform::FileWriter::create(path);
    if (!file) return file.error();
    auto error = file->write_all(bytes);
    if (auto closed = file->close(); closed && !error) error = closed;
    return error;
}

class ManifestReader : public HttpsReader {
  public:
    bool on_status(long status) override { return status == 200; }
    bool on_chunk(std::string_view chunk) override {
        std::size_t room = link::MAX_HTTP_RESPONSE_BYTES - body.size();
        body.append(chunk.substr(0, room));
        return body.size() < link::MAX_HTTP_RESPONSE_BYTES;
    }
    std::string body;
};

// SHA-256 on a thread of its own, so that hashing runs beside the receive instead of after each
// chunk. Chunks go over in blocks (one wake-up per block, not per chunk), in order, and at
// most kBacklog blocks wait: a download holds well under a megabyte however large it is.
class BackgroundDigest {
  public:
    BackgroundDigest() : thread_([this] { run(); }) {}
    ~BackgroundDigest() { stop(); }
    BackgroundDigest(const BackgroundDigest&) = delete;
    BackgroundDigest& operator=(const BackgroundDigest&) = delete;

    void update(std::string_view chunk) {
        block_.append(chunk);
        if (block_.size() >= kBlock) hand_over();
    }
    std::string hex_digest() {
        hand_over();
        stop();
        return digest_.hex_digest();
    }

  private:
    static constexpr std::size_t kBlock = std::size_t{128} * 1024;
    static constexpr std::size_t kBacklog = 4;

    void hand_over() {
        if (block_.empty()) return;
        std::unique_lock lock(mutex_);
        room_.wait(lock, [this] { return queue_.size() < kBacklog; });
        queue_.push_back(std::exchange(block_, {}));
        block_.reserve(kBlock + kDownloadChunk);
        ready_.notify_one();
    }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        ready_.notify_one();
        if (thread_.joinable()) thread_.join();
    }
    void run() {
        for (;;) {
            std::string block;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return !queue_.empty() || done_; });
                if (queue_.empty()) return;
                block = std::move(queue_.front());
                queue_.pop_front();
            }
            room_.notify_one();
            digest_.update(block);
        }
    }

    std::string block_;
    Sha256 digest_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<std::string> queue_;
    bool done_ = false;
    std::thread thread_;  // last: it starts using the members above at once
};

// Streams the body through the digest into the ".bin.tmp" file.
class ImageWriter : public HttpsReader {
  public:
    explicit ImageWriter(fs::path partial) : partial_(std::move(partial)) {}
    ~ImageWriter() override { close_file(); }

    bool on_status(long status) override {
        if (status != 200) return false;
        auto file = platform::FileWriter::create(partial_);
        if (!file) return fail("Failed to create temp file: " + file.error());
        file_ = std::move(*file);
        return true;
    }

    bool on_chunk(std::string_view chunk) override {
        if (!file_) return false;  // chunks come only after a 200 status, which opens it
        received_ += chunk.size();
        if (received_ > link::MAX_FIRMWARE_SIZE) {
            close_file();
            std::error_code ec;
            fs::remove(partial_, ec);
            return fail("Download exceeded size limit");
        }
        digest_.update(chunk);
        if (auto error = file_->write_all(chunk)) return fail("Write error: " + *error);
        return true;
    }

    // Closes the file; the error of a close that loses data.
    std::optional<std::string> finish() {
        if (!file_) return std::nullopt;
        auto error = file_->close();
        file_.reset();
        if (error) return "Write error: " + *error;
        return std::nullopt;
    }

    const std::optional<std::string>& error() const { return error_; }
    std::uint64_t received() const { return received_; }
    std::string hex_digest() { return digest_.hex_digest(); }

  private:
    bool fail(std::string text) {
        error_ = std::move(text);
        return false;
    }
    void close_file() { file_.reset(); }

    fs::path partial_;
    std::optional<platform::FileWriter> file_;
    BackgroundDigest digest_;
    std::uint64_t received_ = 0;
    std::optional<std::string> error_;
};

std::string prefix_host(std::string_view prefix) {
    if (prefix.starts_with("https://")) prefix.remove_prefix(8);
    if (prefix.ends_with('/')) prefix.remove_suffix(1);
    return std::string(prefix);
}

}  // namespace

std::expected<FirmwareManifest, std::string> fetch_firmware_manifest(const ReleaseServer& server) {
    ManifestReader reader;
    auto status = https_get({server.manifest_url, server.manifest_timeout, kDownloadChunk}, reader);
    if (!status) {
        const auto& failure = status.error();
        return std::unexpected((failure.during_body ? "Failed to read manifest body: "
                                                    : "Failed to fetch manifest: ") +
                               failure.description);
    }
    if (*status != 200)
        return std::unexpected("Manifest returned status " + http_status_text(*status));
    if (!common::is_valid_utf8(reader.body))
        return std::unexpected(
            std::string("Failed to read manifest body: stream did not contain valid UTF-8"));
    auto manifest = firmware_manifest_from_json(reader.body);
    if (!manifest) return std::unexpected("Invalid manifest JSON: " + manifest.error());
    if (!manifest->url.starts_with(server.url_prefix))
        return std::unexpected("Manifest URL is not from " + prefix_host(server.url_prefix));
    for (char c : manifest->version)
        if (!(c >= '0' && c <= '9') && c != '.')
            return std::unexpected(std::string("Manifest version contains invalid characters"));
    if (manifest->size > link::MAX_FIRMWARE_SIZE)
        return std::unexpected("Firmware size " + std::to_string(manifest->size) +
                               " exceeds limit " + std::to_string(link::MAX_FIRMWARE_SIZE));
    return manifest;
}

std::expected<ImageOutcome, std::string> fetch_firmware_image(const fs::path& cache_dir,
                                                              const FirmwareManifest& manifest,
                                                              const ReleaseServer& server) {
    std::error_code ec;
    fs::create_directories(cache_dir, ec);
    if (ec) return std::unexpected("Failed to create cache dir: " + system_text(ec));

    const fs::path image = firmware_image_path(cache_dir, manifest.version);
    const fs::path described = firmware_manifest_path(cache_dir, manifest.version);
    const fs::path partial = firmware_partial_path(cache_dir, manifest.version);
    if (fs::exists(image, ec) && fs::exists(described, ec)) return ImageOutcome::AlreadyCached;

    ImageWriter writer(partial);
    auto status = https_get({manifest.url, server.image_timeout, kDownloadChunk}, writer);
    if (const auto& error = writer.error()) return std::unexpected(*error);
    if (!status) {
        const auto& failure = status.error();
        return std::unexpected(
            (failure.during_body ? "Read error during download: " : "Download failed: ") +
            failure.description);
    }
    if (*status != 200)
        return std::unexpected("Download returned status " + http_status_text(*status));
    if (auto error = writer.finish()) return std::unexpected(*error);

    std::string digest = writer.hex_digest();
    if (digest != manifest.sha256) {
        fs::remove(partial, ec);
        return std::unexpected("SHA-256 mismatch: expected " + manifest.sha256 + ", got " + digest);
    }
    if (writer.received() != manifest.size) {
        fs::remove(partial, ec);
        return std::unexpected("Size mismatch: expected " + std::to_string(manifest.size) +
                               ", got " + std::to_string(writer.received()));
    }
    fs::rename(partial, image, ec);
    if (ec) return std::unexpected("Failed to rename firmware file: " + system_text(ec));

    if (auto error = write_file(described, firmware_manifest_to_json(manifest)))
        return std::unexpected("Failed to write manifest file: " + *error);

    cleanup_firmware_cache(cache_dir, manifest.version);
    return ImageOutcome::Stored;
}

}  // namespace vl::firmware
