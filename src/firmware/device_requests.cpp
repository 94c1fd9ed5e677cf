#include "firmware/device_requests.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "common/text.hpp"
#include "firmware/device_socket.hpp"
#include "firmware/json_record.hpp"
#include "firmware/sha256.hpp"
#include "platform/os_error.hpp"

namespace vl::firmware {

namespace fs = std::filesystem;
using common::Json;
using detail::DeviceSocket;

namespace {

std::expected<DeviceSocket, std::string> connect_to(const DeviceTarget& target,
                                                    std::chrono::milliseconds timeout) {
    auto socket = DeviceSocket::connect(target.host, target.port, timeout);
    if (!socket)
        return std::unexpected(
            (socket.error().bad_address ? "Invalid address: " : "Connection failed: ") +
            socket.error().description);
    return std::move(*socket);
}

std::string referer(const DeviceTarget& target) {
    return "http://" + target.host + "/";
}

// Reads the whole file; the system's description on failure.
std::expected<std::string, std::string> read_whole_file(const fs::path& path, std::size_t hint) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(platform::os_error_text(errno));
    std::string bytes;
    bytes.reserve(hint);
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::string error = platform::os_error_text(errno);
            ::close(fd);
            return std::unexpected(error);
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

}  // namespace

std::expected<std::string, std::string> extract_http_body(std::string_view response) {
    std::string_view body;
    if (auto end = response.find("\r\n\r\n"); end != response.npos)
        body = response.substr(end + 4);
    else if (auto lf = response.find("\n\n"); lf != response.npos)
        body = response.substr(lf + 2);
    else
        return std::unexpected(std::string("Invalid HTTP response"));
    return std::string(common::trim(body));
}

std::expected<std::string, std::string> device_http_get(std::string_view path,
                                                        const DeviceTarget& target) {
    auto socket = connect_to(target, target.get_connect_timeout);
    if (!socket) return std::unexpected(socket.error());
    // No send time-out: the request is small.
    socket->set_receive_timeout(target.get_receive_timeout);
    std::string request = "GET " + std::string(path) + " HTTP/1.0\r\nHost: " + target.host +
                          "\r\nConnection: close\r\n\r\n";
    if (auto sent = socket->send_all(request); !sent)
        return std::unexpected("Write failed: " + sent.error());
    auto response = socket->receive_all(link::MAX_HTTP_RESPONSE_BYTES);
    if (!response) return std::unexpected("Read failed: " + response.error());
    if (!common::is_valid_utf8(*response))
        return std::unexpected("Read failed: " + std::string(detail::kNotUtf8));
    return extract_http_body(*response);
}

std::expected<DeviceInfo, std::string> device_info_from_json(std::string_view text) {
    constexpr std::string_view kRecord = "struct DeviceInfo";
    auto parsed = detail::parse_record(text);
    if (!parsed) return std::unexpected(parsed.error());
    const Json& value = *parsed;
    if (value.is_array()) {
        if (value.size() != 1)
            return std::unexpected("invalid length " + std::to_string(value.size()) +
                                   ", expected " + std::string(kRecord) + " with 1 element");
        if (!value[0].is_string())
            return std::unexpected(detail::invalid_type(value[0], "a string"));
        return DeviceInfo{value[0].get<std::string>()};
    }
    if (!value.is_object()) return std::unexpected(detail::invalid_type(value, kRecord));
    auto version = value.find("version");
    if (version == value.end()) return std::unexpected(std::string("missing field `version`"));
    if (!version->is_string()) return std::unexpected(detail::invalid_type(*version, "a string"));
    return DeviceInfo{version->get<std::string>()};
}

std::optional<std::string> read_device_version(const DeviceTarget& target) {
    auto body = device_http_get(link::UPGRADE_PATH, target);
    if (!body) return std::nullopt;
    auto info = device_info_from_json(*body);
    if (!info) return std::nullopt;
    return std::move(info->version);
}

std::expected<UpgradeResponse, std::string> upgrade_response_from_json(std::string_view text) {
    constexpr std::string_view kRecord = "struct UpgradeResponse";
    auto parsed = detail::parse_record(text);
    if (!parsed) return std::unexpected(parsed.error());
    const Json& value = *parsed;
    const Json* success = nullptr;
    const Json* error = nullptr;
    if (value.is_array()) {
        if (value.empty() || value.size() > 2)
            return std::unexpected("invalid length " + std::to_string(value.size()) +
                                   ", expected " + std::string(kRecord) + " with 2 elements");
        success = &value[0];
        if (value.size() == 2) error = &value[1];
    } else if (value.is_object()) {
        if (auto it = value.find("success"); it != value.end()) success = &*it;
        if (auto it = value.find("error"); it != value.end()) error = &*it;
        if (!success) return std::unexpected(std::string("missing field `success`"));
    } else {
        return std::unexpected(detail::invalid_type(value, kRecord));
    }
    if (!success->is_boolean()) return std::unexpected(detail::invalid_type(*success, "a boolean"));
    UpgradeResponse response{success->get<bool>(), {}};
    if (error) {
        if (!error->is_string()) return std::unexpected(detail::invalid_type(*error, "a string"));
        response.error = error->get<std::string>();
    }
    return response;
}

std::expected<void, std::string> upload_firmware(const fs::path& image,
                                                 std::string_view expected_sha256,
                                                 const DeviceTarget& target) {
    std::error_code ec;
    auto status = fs::status(image, ec);
    if (ec)
        return std::unexpected("Failed to stat firmware file: " +
                               platform::os_error_text(ec.value()));
    std::uint64_t size = 0;
    if (fs::is_regular_file(status)) {
        size = fs::file_size(image, ec);
        if (ec)
            return std::unexpected("Failed to stat firmware file: " +
                                   platform::os_error_text(ec.value()));
    }
    if (size > link::MAX_FIRMWARE_SIZE)
        return std::unexpected("Firmware file too large (" + std::to_string(size) + " bytes, max " +
                               std::to_string(link::MAX_FIRMWARE_SIZE) + ")");
    auto bytes = read_whole_file(image, static_cast<std::size_t>(size));
    if (!bytes) return std::unexpected("Failed to read firmware file: " + bytes.error());
    std::string digest = sha256_hex(*bytes);
    if (digest != expected_sha256)
        return std::unexpected("Firmware integrity check failed: expected " +
                               std::string(expected_sha256) + ", got " + digest +
                               " (possible tampering or corruption)");

    auto socket = connect_to(target, target.push_connect_timeout);
    if (!socket) return std::unexpected(socket.error());
    socket->set_send_timeout(target.push_send_timeout);
    socket->set_receive_timeout(target.push_receive_timeout);
    std::string head =
        "POST " + std::string(link::UPGRADE_PATH) + " HTTP/1.0\r\nHost: " + target.host +
        "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
        std::to_string(bytes->size()) + "\r\nX-Firmware-SHA256: " + std::string(expected_sha256) +
        "\r\nReferer: " + referer(target) + "\r\nConnection: close\r\n\r\n";
    if (auto sent = socket->send_all(head); !sent)
        return std::unexpected("Write headers failed: " + sent.error());
    if (auto sent = socket->send_all(*bytes); !sent)
        return std::unexpected("Write firmware data failed: " + sent.error());
    auto response = socket->receive_all(link::MAX_HTTP_RESPONSE_BYTES);
    if (!response) return std::unexpected("Read response failed: " + response.error());
    if (!common::is_valid_utf8(*response))
        return std::unexpected("Read response failed: " + std::string(detail::kNotUtf8));
    auto body = extract_http_body(*response);
    if (!body) return std::unexpected(body.error());
    auto verdict = upgrade_response_from_json(*body);
    if (!verdict) return std::unexpected("Invalid upgrade response: " + verdict.error());
    if (!verdict->success) return std::unexpected(verdict->error);
    return {};
}

std::expected<void, std::string> request_flash(bool keep_settings, const DeviceTarget& target) {
    auto socket = connect_to(target, target.push_connect_timeout);
    if (!socket) return std::unexpected(socket.error());
    socket->set_receive_timeout(target.push_receive_timeout);
    socket->set_send_timeout(target.push_send_timeout);
    std::string body = keep_settings ? "keep_settings=true" : "keep_settings=false";
    std::string request =
        "POST " + std::string(link::FLASH_PATH) + " HTTP/1.0\r\nHost: " + target.host +
        "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nReferer: " + referer(target) +
        "\r\nConnection: close\r\n\r\n" + body;
    if (auto sent = socket->send_all(request); !sent)
        return std::unexpected("Write failed: " + sent.error());
    // The Kelvo may restart before it answers: whatever comes back is not looked at.
    (void)socket->receive_all(link::MAX_HTTP_RESPONSE_BYTES);
    return {};
}

std::expected<void, std::string> wait_for_reboot(const DeviceTarget& target,
                                                 const RebootWait& wait) {
    std::this_thread::sleep_for(wait.initial);
    for (int i = 0; i < wait.polls; ++i) {
        std::this_thread::sleep_for(wait.interval);
        if (device_http_get(link::STATUS_PATH, target)) return {};
    }
    return std::unexpected(std::string("Device did not respond within 3 minutes"));
}

}  // namespace vl::firmware
