#pragma once
// What the program knows about the Kelvo's firmware, as the pages read it, and the progress
// record of a push.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vl::firmware {

enum class FirmwareOperation : std::uint8_t {
    Idle = 0,
    Checking = 1,
    Downloading = 2,
    Uploading = 3,
    Flashing = 4,
    WaitingForReboot = 5,
};

struct FirmwareStatus {
    std::optional<std::string> cached_version;
    std::optional<std::string> device_version;
    bool update_available = false;
    FirmwareOperation operation = FirmwareOperation::Idle;
    std::optional<std::string> notes;

    bool operator==(const FirmwareStatus&) const = default;
};

// "idle", "checking", "downloading", "uploading", "flashing", "waitingforreboot".
std::string_view firmware_operation_word(FirmwareOperation operation);

// Compact JSON, keys in record order, absent texts as null.
std::string firmware_status_to_json(const FirmwareStatus& status);

enum class FirmwareProgressStep : std::uint8_t { Uploading, Flashing, Rebooting, Complete, Error };

// "uploading", "flashing", "rebooting", "complete", "error".
std::string_view firmware_progress_step_word(FirmwareProgressStep step);

// Payload of "firmware-progress"; members in name order.
struct FirmwareProgress {
    std::string message;
    FirmwareProgressStep step = FirmwareProgressStep::Uploading;
};

// {"message":…,"step":…}
std::string firmware_progress_to_json(const FirmwareProgress& progress);

}  // namespace vl::firmware
