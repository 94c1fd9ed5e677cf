/*
 * Sends the firmware requests to the Kelvo web server and parses its JSON answers. Each request
 * turns a DeviceTarget into a link::WebTarget and hands it to the link layer. Queries and status
 * polls use the short GET time-outs; the upload and flash use the longer push time-outs. Answers
 * pass through detail::parse_record, which is given the record's field names, and are then read
 * either as an array in field order or as an object by key. upload_firmware checks size and
 * SHA-256 before sending, and wait_for_reboot polls the status page after an initial sleep.
 */
#include "firmware/device_requests.hpp"

#include <cerrno>
#include <system_error>
#include <thread>

#include "firmware/json_record.hpp"
#include "firmware/sha256.hpp"
#include "link/kelvo_web.hpp"
#include "platform/file_io.hpp"
#include "platform/os_error.hpp"

namespace vl::firmware {

namespace fs = std::filesystem;
using common::Json;

namespace {

link::WebTarget get_target(const DeviceTarget& target) {
    // The request is small: no send time-out.
    return {target.host, target.port, target.get_connect_timeout, std::nullopt,
            target.get_receive_timeout};
}

link::WebTarget push_target(const DeviceTarget& target) {
    return {target.host, target.port, target.push_connect_timeout, target.push_send_timeout,
            target.push_receive_timeout};
}

// The records' own members: only these may not come twice.
constexpr std::string_view kDeviceInfoFields[] = {"version"};
constexpr std::string_view kUpgradeResponseFields[] = {"success", "error"};

// How the reader names the records in its type errors.
std::string describe_device_info() {
    return "struct DeviceInfo";
}
std::string describe_upgrade_response() {
    return "struct UpgradeResponse";
}

}  // namespace

std::expected<std::string, std::string> extract_http_body(std::string_view response) {
    auto body = link::extract_body(response, link::BodyRule::Standard);
    // Every failure of the link layer's standard body rule becomes one fixed message.
    if (!body) return std::unexpected(std::string("Invalid HTTP response"));
    return std::move(*body);
}

std::expected<std::string, std::string> device_http_get(std::string_view path,
                                                        const DeviceTarget& target) {
    return link::device_http_exchange(link::get_request(get_target(target), std::string(path)));
}

std::expected<DeviceInfo, std::string> device_info_from_json(std::string_view text) {
    auto parsed = detail::parse_record(text, kDeviceInfoFields);
    if (!parsed) return std::unexpected(parsed.error());
    const Json& value = *parsed;
    // An array is read as the record in field order, so ["1.2"] reads like {"version": "1.2"}.
    if (value.is_array()) {
        if (value.size() != 1)
            return std::unexpected("invalid length " + std::to_string(value.size()) +
                                   ", expected " + describe_device_info() + " with 1 element");
        if (!value[0].is_string())
            return std::unexpected(detail::invalid_type(value[0], "a string"));
        return DeviceInfo{value[0].get<std::string>()};
    }
    if (!value.is_object())
        return std::unexpected(detail::invalid_type(value, describe_device_info()));
    // Other members of the object are not looked at.
    auto version = value.find("version");
    if (version == value.end()) return std::unexpected(std::string("missing field `version`"));
    if (!version->is_string()) return std::unexpected(detail::invalid_type(*version, "a string"));
    return DeviceInfo{version->get<std::string>()};
}

// Transport and parse failures both become nullopt, so a caller cannot tell an unreachable device
// from a malformed answer.
std::optional<std::string> read_device_version(const DeviceTarget& target) {
    auto body = link::get_version(get_target(target));
    if (!body) return std::nullopt;
    auto info = device_info_from_json(*body);
    if (!info) return std::nullopt;
    return std::move(info->version);
}

std::expected<UpgradeResponse, std::string> upgrade_response_from_json(std::string_view text) {
    auto parsed = detail::parse_record(text, kUpgradeResponseFields);
    if (!parsed) return std::unexpected(parsed.error());
    const Json& value = *parsed;
    const Json* success = nullptr;
    const Json* error = nullptr;
    if (value.is_array()) {
        // One or two elements are accepted: [true] leaves error empty, and [false, "msg"] fills
        // it.
        if (value.empty() || value.size() > 2)
            return std::unexpected("invalid length " + std::to_string(value.size()) +
                                   ", expected " + describe_upgrade_response() +
                                   " with 2 elements");
        success = &value[0];
        if (value.size() == 2) error = &value[1];
    } else if (value.is_object()) {
        if (auto it = value.find("success"); it != value.end()) success = &*it;
        if (auto it = value.find("error"); it != value.end()) error = &*it;
        // Only success is required; error may be absent.
        if (!success) return std::unexpected(std::string("missing field `success`"));
    } else {
        return std::unexpected(detail::invalid_type(value, describe_upgrade_response()));
    }
    if (!success->is_boolean()) return std::unexpected(detail::invalid_type(*success, "a boolean"));
    UpgradeResponse response{success->get<bool>(), {}};
    // A present error must be a string, so a JSON null here is a type error rather than an absent
    // error.
    if (error) {
        if (!error->is_string()) return std::unexpected(detail::invalid_type(*error, "a string"));
        response.error = error->get<std::string>();
    }
    return response;
}

std::expected<void, std::string> upload_firmware(const fs::path& image,
                                                 std::string_view expected_sha256,
                                                 const DeviceTarget& target) {
    // The error_code overloads turn filesystem failures into messages instead of exceptions.
    std::error_code ec;
    auto status = fs::status(image, ec);
    if (ec)
        return std::unexpected("Failed to stat firmware file: " +
                               platform::os_error_text(ec.value()));
    std::uint64_t size = 0;
    // A path that exists but is not a regular file keeps size 0. It passes the size check, and the
    // read below decides.
    if (fs::is_regular_file(status)) {
        size = fs::file_size(image, ec);
        if (ec)
            return std::unexpected("Failed to stat firmware file: " +
                                   platform::os_error_text(ec.value()));
    }
    if (size > link::MAX_FIRMWARE_SIZE)
        return std::unexpected("Firmware file too large (" + std::to_string(size) + " bytes, max " +
                               std::to_string(link::MAX_FIRMWARE_SIZE) + ")");
    // The size found above is handed to the reader.
    auto bytes = platform::read_file_bytes(image, static_cast<std::size_t>(size));
    if (!bytes) return std::unexpected("Failed to read firmware file: " + bytes.error());
    std::string digest = sha256_hex(*bytes);
    // Compared as exact text, so expected_sha256 must be written in the same form that sha256_hex
    // returns.
    if (digest != expected_sha256)
        return std::unexpected("Firmware integrity check failed: expected " +
                               std::string(expected_sha256) + ", got " + digest +
                               " (possible tampering or corruption)");

    // The buffer that was hashed is the one sent.
    auto body = link::post_upload(push_target(target), std::move(*bytes), expected_sha256);
    // Transport errors pass through unchanged.
    if (!body) return std::unexpected(body.error());
    auto verdict = upgrade_response_from_json(*body);
    if (!verdict) return std::unexpected("Invalid upgrade response: " + verdict.error());
    // A refusal carries the device's own error text, which may be empty.
    if (!verdict->success) return std::unexpected(verdict->error);
    return {};
}

std::expected<void, std::string> request_flash(bool keep_settings, const DeviceTarget& target) {
    return link::post_flash(push_target(target), keep_settings);
}

std::expected<void, std::string> wait_for_reboot(const DeviceTarget& target,
                                                 const RebootWait& wait) {
    // With the defaults: a 15 s sleep, then 60 polls 3 s apart, which is 15 + 60 × 3 = 195 s of
    // sleeping plus each poll's own time-outs.
    std::this_thread::sleep_for(wait.initial);
    for (int i = 0; i < wait.polls; ++i) {
        std::this_thread::sleep_for(wait.interval);
        // Any successful answer ends the wait; its content is not examined.
        if (link::get_status_page(get_target(target))) return {};
    }
    return std::unexpected(std::string("Device did not respond within 3 minutes"));
}

}  // namespace vl::firmware
