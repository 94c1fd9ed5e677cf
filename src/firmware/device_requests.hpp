#pragma once
// The firmware module's requests to the Kelvo's web server: the version query, the status poll
// of the reboot wait, the image upload and the flash request. Blocking: run them as jobs on the
// blocking pool.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "link/kelvo.hpp"

namespace vl::firmware {

// Where the Kelvo's web server is and how long its requests may take.
struct DeviceTarget {
    std::string host{link::DEFAULT_DEVICE_HOST};
    std::uint16_t port = link::WEB_PORT;
    // The version query and the status poll (no send time-out).
    std::chrono::milliseconds get_connect_timeout{3000};
    std::chrono::milliseconds get_receive_timeout{3000};
    // The upload and the flash request.
    std::chrono::milliseconds push_connect_timeout{5000};
    std::chrono::milliseconds push_send_timeout{30000};
    std::chrono::milliseconds push_receive_timeout{30000};
};

struct RebootWait {
    std::chrono::milliseconds initial{15000};
    std::chrono::milliseconds interval{3000};
    int polls = 60;
};

// The text after the first "\r\n\r\n" (else after the first "\n\n"), trimmed; else
// "Invalid HTTP response".
std::expected<std::string, std::string> extract_http_body(std::string_view response);

// GET `path`: the body, or "Invalid address: {}", "Connection failed: {}", "Write failed: {}",
// "Read failed: {}", "Invalid HTTP response".
std::expected<std::string, std::string> device_http_get(std::string_view path,
                                                        const DeviceTarget& target = {});

// The Kelvo's answer to the version query.
struct DeviceInfo {
    std::string version;
};
std::expected<DeviceInfo, std::string> device_info_from_json(std::string_view text);

// The version the Kelvo runs; nothing on any failure.
std::optional<std::string> read_device_version(const DeviceTarget& target = {});

// The Kelvo's answer to the upload; an absent "error" is the empty text.
struct UpgradeResponse {
    bool success = false;
    std::string error;
};
std::expected<UpgradeResponse, std::string> upgrade_response_from_json(std::string_view text);

// Checks the image's size and SHA-256, sends it and reads the Kelvo's verdict.
std::expected<void, std::string> upload_firmware(const std::filesystem::path& image,
                                                 std::string_view expected_sha256,
                                                 const DeviceTarget& target = {});

// Asks the Kelvo to write the uploaded image; its answer is read and dropped.
std::expected<void, std::string> request_flash(bool keep_settings, const DeviceTarget& target = {});

// Waits for the Kelvo's web server to answer again; else
// "Device did not respond within 3 minutes".
std::expected<void, std::string> wait_for_reboot(const DeviceTarget& target = {},
                                                 const RebootWait& wait = {});

}  // namespace vl::firmware
