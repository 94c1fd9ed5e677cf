#pragma once
// What the program knows about the Kelvo's firmware, as the pages read it.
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

}  // namespace vl::firmware
