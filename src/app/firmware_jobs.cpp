/*
 * Runs the blocking firmware jobs and publishes their effect on the shared FirmwareStatus record.
 * Every change goes through the handle's with(), and change_status emits the serialized record
 * inside that same lock, so the pages see each change whole; progress messages go out outside the
 * lock. download_firmware fetches the manifest and the image, and check_device_firmware compares
 * the device's version with the cache and signals an update. upload_and_flash_firmware steps
 * `operation` from Uploading to Flashing to WaitingForReboot, then back to Idle on failure or on
 * success.
 */
#include "app/firmware_jobs.hpp"

#include "firmware/firmware_cache.hpp"
#include "firmware/firmware_version.hpp"

namespace vl::app {

namespace fs = std::filesystem;
using firmware::FirmwareOperation;
using firmware::FirmwareProgressStep;
using firmware::FirmwareStatus;

namespace {

// Event names the pages listen for; changing one breaks the pages' listeners.
constexpr std::string_view kStatusEvent = "firmware-status";
constexpr std::string_view kUpdateEvent = "firmware-update-available";
constexpr std::string_view kProgressEvent = "firmware-progress";

// Changes the record and tells the pages under one lock, so each change is seen whole.
template <class F>
void change_status(runtime::AppHandle& app, const FirmwareStatusHandle& status, F&& change) {
    status->with([&](FirmwareStatus& record) {
        change(record);
        (void)app.emit(kStatusEvent, firmware::firmware_status_to_json(record));
    });
}

void set_operation(runtime::AppHandle& app, const FirmwareStatusHandle& status,
                   FirmwareOperation operation) {
    change_status(app, status, [&](FirmwareStatus& record) { record.operation = operation; });
}

// Never called under the status lock.
void emit_firmware_progress(runtime::AppHandle& app, FirmwareProgressStep step,
                            std::string message) {
    (void)app.emit(kProgressEvent, firmware::firmware_progress_to_json({std::move(message), step}));
}

}  // namespace

std::expected<void, std::string> download_firmware(const fs::path& cache_dir,
                                                   const FirmwareStatusHandle& status,
                                                   const firmware::ReleaseServer& release) {
    // A manifest failure returns before the status is touched, so the record keeps what it had.
    auto manifest = firmware::fetch_firmware_manifest(release);
    if (!manifest) return std::unexpected(manifest.error());
    // The image fetch does its I/O before the lock; the lock is taken only for the two field
    // writes.
    auto stored = firmware::fetch_firmware_image(cache_dir, *manifest, release);
    // The release is known even when its image did not arrive.
    status->with([&](FirmwareStatus& record) {
        record.cached_version = manifest->version;
        record.notes = manifest->notes;
    });
    if (!stored) return std::unexpected(stored.error());
    return {};
}

void check_device_firmware(runtime::AppHandle& app, const FirmwareStatusHandle& status,
                           const fs::path& cache_dir, const firmware::DeviceTarget& device) {
    auto cached = firmware::find_cached_firmware(cache_dir);
    // Both reads do I/O and finish before the lock is taken.
    auto device_version = firmware::read_device_version(device);
    status->with([&](FirmwareStatus& record) {
        if (cached) {
            record.cached_version = cached->version;
            record.notes = cached->notes;
        }
        record.device_version = device_version;
        // The flag is set only when both versions are known and is_version_older reports the
        // device's version as the older one; any missing value clears it.
        record.update_available = cached && device_version &&
                                  firmware::is_version_older(*device_version, cached->version);
        std::string json = firmware::firmware_status_to_json(record);
        (void)app.emit(kStatusEvent, json);
        // The update event carries the same JSON as the status event. It is sent on every check
        // that finds an update, not only when the flag changes.
        if (record.update_available) (void)app.emit(kUpdateEvent, json);
    });
}

void upload_and_flash_firmware(runtime::AppHandle& app, const FirmwareStatusHandle& status,
                               const fs::path& image, const std::string& expected_sha256,
                               bool keep_settings, const firmware::DeviceTarget& device,
                               const firmware::RebootWait& reboot) {
    set_operation(app, status, FirmwareOperation::Uploading);
    emit_firmware_progress(app, FirmwareProgressStep::Uploading, "Sending firmware to device...");
    // On failure, `operation` returns to Idle before the error event, so a page that reads the
    // status on the error sees Idle.
    if (auto uploaded = firmware::upload_firmware(image, expected_sha256, device); !uploaded) {
        set_operation(app, status, FirmwareOperation::Idle);
        emit_firmware_progress(app, FirmwareProgressStep::Error,
                               "Upload failed: " + uploaded.error());
        return;
    }

    set_operation(app, status, FirmwareOperation::Flashing);
    emit_firmware_progress(app, FirmwareProgressStep::Flashing, "Writing firmware...");
    if (auto flashed = firmware::request_flash(keep_settings, device); !flashed) {
        set_operation(app, status, FirmwareOperation::Idle);
        emit_firmware_progress(app, FirmwareProgressStep::Error,
                               "Flash failed: " + flashed.error());
        return;
    }

    set_operation(app, status, FirmwareOperation::WaitingForReboot);
    emit_firmware_progress(app, FirmwareProgressStep::Rebooting,
                           "Waiting for device to restart...");
    // Here the error event goes out before `operation` returns to Idle.
    if (auto back = firmware::wait_for_reboot(device, reboot); !back) {
        emit_firmware_progress(app, FirmwareProgressStep::Error,
                               "Device did not respond: " + back.error());
        set_operation(app, status, FirmwareOperation::Idle);
        return;
    }
    emit_firmware_progress(app, FirmwareProgressStep::Complete, "Firmware updated successfully!");
    // Success takes the cached version as the device's version without reading it back, and clears
    // update_available in the same locked change.
    change_status(app, status, [](FirmwareStatus& record) {
        record.update_available = false;
        record.operation = FirmwareOperation::Idle;
        record.device_version = record.cached_version;
    });
}

}  // namespace vl::app
