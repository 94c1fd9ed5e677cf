#pragma once
// What the program relies on from the Kelvo, gathered in one place. The program uses these as
// they are; tests reach the same code through parameters.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vl::link {

inline constexpr std::string_view DEFAULT_DEVICE_HOST = "192.168.8.1";
inline constexpr std::uint16_t USBIP_PORT = 3240;
inline constexpr std::uint16_t WEB_PORT = 80;
inline constexpr std::uint16_t CAN_PORT_DEFAULT = 8080;
inline constexpr std::uint16_t CAN_PORT_SECOND = 8081;

inline constexpr std::string_view STATUS_PATH = "/cgi-bin/status.cgi";
inline constexpr std::string_view USB_NAMES_PATH = "/cgi-bin/usbnames.cgi";
inline constexpr std::string_view UPGRADE_PATH = "/cgi-bin/upgrade.cgi";
inline constexpr std::string_view FLASH_PATH = "/cgi-bin/flash.cgi";
inline constexpr std::string_view CAN_API_PREFIX = "/api/";

// The most bytes read from any HTTP answer of the Kelvo (and from the firmware manifest).
inline constexpr std::size_t MAX_HTTP_RESPONSE_BYTES = 65536;
// The limit on a firmware image in the manifest, the download and the push.
inline constexpr std::uint64_t MAX_FIRMWARE_SIZE = 20971520;

}  // namespace vl::link
