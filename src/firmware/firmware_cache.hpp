#pragma once
// The firmware cache: the newest image fetched from the release server beside its manifest,
// as "firmware-<version>.bin" and "firmware-<version>.json" (".bin.tmp" while downloading).
// It has no lock: an image reaches its ".bin" name only by renaming a verified download.
#include <filesystem>
#include <optional>
#include <string_view>

#include "build_config.hpp"
#include "firmware/firmware_manifest.hpp"

namespace vl::firmware {

// The roaming application data folder / `app_identifier` / "firmware"; none when the system
// has no such folder. Worked out afresh at every call; nothing is created.
std::optional<std::filesystem::path> firmware_cache_dir(
    std::string_view app_identifier = build::kAppIdentifier);

std::filesystem::path firmware_image_path(const std::filesystem::path& dir,
                                          std::string_view version);
std::filesystem::path firmware_manifest_path(const std::filesystem::path& dir,
                                             std::string_view version);
std::filesystem::path firmware_partial_path(const std::filesystem::path& dir,
                                            std::string_view version);

// The manifest of the first ".json" in listing order that reads as a manifest and whose
// version's ".bin" exists beside it; every error counts as not found.
std::optional<FirmwareManifest> find_cached_firmware(const std::filesystem::path& dir);

// Deletes every other "firmware-" file ending in ".bin", ".json" or ".tmp" than the three
// names of `keep_version`; failures are ignored.
void cleanup_firmware_cache(const std::filesystem::path& dir, std::string_view keep_version);

}  // namespace vl::firmware
