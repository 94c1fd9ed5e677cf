#pragma once
// The firmware jobs that run on the blocking pool: the release download and the Kelvo's version
// check (run by the firmware watcher) and the push (run by `push_firmware_update`). Each changes
// `FirmwareStatus` only under its lock, and never does I/O while holding it.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "build_config.hpp"
#include "firmware/device_requests.hpp"
#include "firmware/firmware_status.hpp"
#include "firmware/release_download.hpp"
#include "runtime/app_handle.hpp"
#include "runtime/shared.hpp"

namespace vl::app {

using FirmwareStatusHandle = runtime::SharedHandle<firmware::FirmwareStatus>;

// Where the firmware jobs reach the release server and the Kelvo; tests point them at loopback.
struct FirmwareSettings {
    firmware::ReleaseServer release;
    firmware::DeviceTarget device;
    firmware::RebootWait reboot;
    std::string app_identifier = build::kAppIdentifier;
};

// Fetches and checks the manifest, caches its image, and records its version and notes
// whenever the manifest was valid. Answers the outcome, which nobody shows.
std::expected<void, std::string> download_firmware(const std::filesystem::path& cache_dir,
                                                   const FirmwareStatusHandle& status,
                                                   const firmware::ReleaseServer& release = {});

// Compares the Kelvo's version with the cached release and tells the pages.
void check_device_firmware(runtime::AppHandle& app, const FirmwareStatusHandle& status,
                           const std::filesystem::path& cache_dir,
                           const firmware::DeviceTarget& device = {});

// Uploads the cached image, has the Kelvo flash it and waits for it to come back, publishing
// each phase as `operation` and as "firmware-progress".
void upload_and_flash_firmware(runtime::AppHandle& app, const FirmwareStatusHandle& status,
                               const std::filesystem::path& image,
                               const std::string& expected_sha256, bool keep_settings,
                               const firmware::DeviceTarget& device = {},
                               const firmware::RebootWait& reboot = {});

}  // namespace vl::app
