#include "firmware/release_download.hpp"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

// Writes the image file and hashes it on a thread of its own, so that neither holds up the
// receive. Chunks are gathered into blocks: one wake-up, one write and one digest update per
// block, not per chunk. At most kBacklog blocks wait and written blocks are used again, so a
// download holds well under a megabyte however large it is. The first write error stops the
// writing and comes back from the next add() or from finish().
class BackgroundWriter {
  public:
    explicit BackgroundWriter(platform::FileWriter file) : file_(std::move(file)) {
        spare_.reserve(kBacklog + 2);  // the spares come back without a call to the allocator
        thread_ = std::thread([this] { run(); });
    }
    // What came stays in the file, as after a failed receive.
    ~BackgroundWriter() {
        hand_over();
        stop();
    }
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

    // The error of a write that failed, here or earlier.
    std::optional<std::string> add(std::string_view chunk) {
        while (block_.size() + chunk.size() >= kBlock) {
            std::size_t room = kBlock - block_.size();
            block_.append(chunk.substr(0, room));
            chunk.remove_prefix(room);
            if (auto error = hand_over()) return error;
        }
        block_.append(chunk);
        return std::nullopt;
    }
    // Writes what is left and closes the file; the first error.
    std::optional<std::string> finish() {
        hand_over();
        stop();
        if (error_) return error_;
        return file_.close();
    }
    // After finish().
    std::string hex_digest() { return digest_.hex_digest(); }

  private:
    static constexpr std::size_t kBlock = std::size_t{64} * 1024;
    static constexpr std::size_t kBacklog = 2;

    // The first write error so far.
    std::optional<std::string> hand_over() {
        std::unique_lock lock(mutex_);
        if (block_.empty()) return error_;
        room_.wait(lock, [this] { return queue_.size() < kBacklog; });
        queue_.push_back(std::move(block_));
        if (spare_.empty()) {
            block_ = std::string();
            block_.reserve(kBlock);
        } else {
            block_ = std::move(spare_.back());
            spare_.pop_back();
        }
        ready_.notify_one();
        return error_;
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
        bool failed = false;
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
            if (!failed) {
                digest_.update(block);
                auto error = file_.write_all(block);
                failed = error.has_value();
                if (failed) {
                    std::lock_guard lock(mutex_);
                    error_ = std::move(error);
                }
            }
            block.clear();
            std::lock_guard lock(mutex_);
            spare_.push_back(std::move(block));
        }
    }

    platform::FileWriter file_;
    Sha256 digest_;
    std::string block_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<std::string> queue_;
    std::vector<std::string> spare_;
    std::optional<std::string> error_;
    bool done_ = false;
    std::thread thread_;
};

// Streams the body through the digest into the ".bin.tmp" file, which the head of a 200 answer
// creates before any body byte.
class ImageWriter : public HttpsReader {
  public:
    explicit ImageWriter(fs::path partial) : partial_(std::move(partial)) {}

    bool on_status(long status) override {
        if (status != 200) return false;
        auto file = platform::FileWriter::create(partial_);
        if (!file) return fail("Failed to create temp file: " + file.error());
        writer_.emplace(std::move(*file));
        return true;
    }

    bool on_chunk(std::string_view chunk) override {
        if (!writer_) return false;  // chunks come only after a 200 status, which opens it
        received_ += chunk.size();
        if (received_ > link::MAX_FIRMWARE_SIZE) {
            // A block that failed to write ended the download before this chunk came.
            if (auto error = finish()) return fail(*error);
            std::error_code ec;
            fs::remove(partial_, ec);
            return fail("Download exceeded size limit");
        }
        if (auto error = writer_->add(chunk)) return fail("Write error: " + *error);
        return true;
    }

    // Writes what came and closes the file, once; the error of a write or a close that loses
    // data. Writing trails the receive, so a write can fail after a later receive did, and its
    // error still comes first.
    std::optional<std::string> finish() {
        if (!writer_ || std::exchange(finished_, true)) return write_error_;
        if (auto error = writer_->finish()) write_error_ = "Write error: " + *error;
        return write_error_;
    }

    const std::optional<std::string>& error() const { return error_; }
    std::uint64_t received() const { return received_; }
    // After finish().
    std::string hex_digest() { return writer_ ? writer_->hex_digest() : Sha256().hex_digest(); }

  private:
    bool fail(std::string text) {
        error_ = std::move(text);
        return false;
    }

    fs::path partial_;
    std::optional<BackgroundWriter> writer_;
    bool finished_ = false;
    std::optional<std::string> write_error_;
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
    auto write_error = writer.finish();
    if (const auto& error = writer.error()) return std::unexpected(*error);
    if (write_error) return std::unexpected(*write_error);
    if (!status) {
        const auto& failure = status.error();
        return std::unexpected(
            (failure.during_body ? "Read error during download: " : "Download failed: ") +
            failure.description);
    }
    if (*status != 200)
        return std::unexpected("Download returned status " + http_status_text(*status));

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
