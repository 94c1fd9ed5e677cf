#pragma once
// The release server's side of the firmware download: the manifest with its checks, and the
// image streamed into the cache, verified, renamed into place and described by its manifest.
// Blocking: run it as a job on the blocking pool.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "build_config.hpp"
#include "firmware/firmware_manifest.hpp"

namespace vl::firmware {

struct ReleaseServer {
    std::string manifest_url = build::kFirmwareManifestUrl;
    // An image address must begin with this, byte for byte.
    std::string url_prefix = build::kReleaseUrlPrefix;
    std::chrono::milliseconds manifest_timeout{5000};
    std::chrono::milliseconds image_timeout{120000};
};

// Fetches the manifest and checks its address, version characters and size.
std::expected<FirmwareManifest, std::string> fetch_firmware_manifest(const ReleaseServer& server);

enum class ImageOutcome { Stored, AlreadyCached };

// Puts the manifest's image into the cache unless its ".bin" and ".json" are there already;
// after storing a new image, removes the other versions' files.
std::expected<ImageOutcome, std::string> fetch_firmware_image(
    const std::filesystem::path& cache_dir, const FirmwareManifest& manifest,
    const ReleaseServer& server);

}  // namespace vl::firmware
