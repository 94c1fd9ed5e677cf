#pragma once
// The USB/IP device-list exchange on the wire: opcodes, record layouts, the reply parser and
// the encoders the simulator and the tests use. No I/O here.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "link/connection_status.hpp"

namespace vl::link {

using WireBytes = std::span<const std::uint8_t>;

inline constexpr std::uint16_t USBIP_VERSION = 0x0111, OP_REQ_DEVLIST = 0x8005,
                               OP_REP_DEVLIST = 0x0005;

// Record sizes in bytes, then the widths of a device record's two text fields.
inline constexpr std::size_t DEVLIST_REQUEST_SIZE = 8, DEVLIST_HEADER_SIZE = 12,
                             DEVICE_RECORD_SIZE = 312, INTERFACE_RECORD_SIZE = 4;
inline constexpr std::size_t DEVICE_PATH_SIZE = 256, DEVICE_BUSID_SIZE = 32;
// Offset of bNumInterfaces, the device record's last byte.
inline constexpr std::size_t DEVICE_INTERFACE_COUNT_OFFSET = 311;

inline constexpr std::uint32_t MAX_DEVLIST_DEVICES = 32;
inline constexpr std::uint32_t MAX_DEVICE_INTERFACES = 32;
inline constexpr std::size_t MAX_DEVLIST_REPLY_SIZE =
    DEVLIST_HEADER_SIZE +
    MAX_DEVLIST_DEVICES * (DEVICE_RECORD_SIZE + MAX_DEVICE_INTERFACES * INTERFACE_RECORD_SIZE);
static_assert(MAX_DEVLIST_REPLY_SIZE == 14092);

// OP_REQ_DEVLIST: version, command code, status 0.
inline constexpr std::array<std::uint8_t, DEVLIST_REQUEST_SIZE> DEVLIST_REQUEST{
    0x01, 0x11, 0x80, 0x05, 0x00, 0x00, 0x00, 0x00};

struct DevlistReplyHeader {
    std::uint16_t version = USBIP_VERSION;
    std::uint16_t reply_code = OP_REP_DEVLIST;
    std::uint32_t status = 0;
    std::uint32_t device_count = 0;
};

struct UsbipInterfaceRecord {
    std::uint8_t interface_class = 0;
    std::uint8_t interface_subclass = 0;
    std::uint8_t interface_protocol = 0;
};

// One device as a server exports it. `device.num_interfaces` is the count written on the wire;
// keep it equal to `interfaces.size()` unless a malformed reply is wanted.
struct ExportedDevice {
    UsbDevice device;
    std::vector<UsbipInterfaceRecord> interfaces;
};

// --- reading ------------------------------------------------------------------------------

// Fields of the first 12 reply bytes, unchecked.
DevlistReplyHeader decode_devlist_header(std::span<const std::uint8_t, DEVLIST_HEADER_SIZE> bytes);
// bNumInterfaces of a device record.
std::uint8_t device_record_interface_count(
    std::span<const std::uint8_t, DEVICE_RECORD_SIZE> record);

// "Server reported {} devices (max 32)" / "Device reports {} interfaces (max 32)".
std::string too_many_devices_error(std::uint32_t count);
std::string too_many_interfaces_error(std::uint32_t count);

// The bytes before the first NUL (all of them without one), invalid UTF-8 replaced by U+FFFD.
std::string read_fixed_string(WireBytes field);

// "<last part of path> [vvvv:pppp]", or "USB Device [vvvv:pppp]" when that part is empty.
std::string device_display_name(std::string_view path, std::uint16_t vendor_id,
                                std::uint16_t product_id);

// The devices of an OP_REP_DEVLIST reply in wire order; bytes after the last interface record
// are ignored.
std::expected<std::vector<UsbDevice>, std::string> parse_devlist_reply(WireBytes reply);

// --- writing ------------------------------------------------------------------------------

std::vector<std::uint8_t> encode_devlist_header(const DevlistReplyHeader& header);
// 312 bytes; texts longer than their field are cut, shorter ones padded with NUL.
void append_device_record(std::vector<std::uint8_t>& out, const UsbDevice& device);
void append_interface_record(std::vector<std::uint8_t>& out, const UsbipInterfaceRecord& record);
// A whole reply: the header (device count from the list) then each device with its interfaces.
std::vector<std::uint8_t> encode_devlist_reply(std::span<const ExportedDevice> devices,
                                               std::uint32_t status = 0,
                                               std::uint16_t version = USBIP_VERSION);

}  // namespace vl::link
