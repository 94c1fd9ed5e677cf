#pragma once
// The records in which the device link tells the program and the pages about the Kelvo.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "link/inline_text.hpp"
#include "link/kelvo.hpp"

namespace vl::link {

enum class ConnectionState : std::uint8_t { Connected = 0, Reconnecting = 1, Disconnected = 2 };

struct UsbDevice {
    // Defined out of line so that UsbDevice{} does not clear the texts' inline buffers.
    UsbDevice();

    // Inline up to their width on the wire.
    InlineText<256> path;
    InlineText<32> busid;
    // The device record's numbers, in wire order.
    std::uint32_t busnum = 0, devnum = 0, speed = 0;
    std::uint16_t vendor_id = 0, product_id = 0, bcd_device = 0;
    std::uint8_t device_class = 0, device_subclass = 0, device_protocol = 0;
    std::uint8_t configuration_value = 0, num_configurations = 0, num_interfaces = 0;
    // Inline up to the length of a typical display name or fetched name.
    InlineText<64> product_name;

    bool operator==(const UsbDevice&) const = default;
};

struct ConnectionStatus {
    ConnectionState state = ConnectionState::Disconnected;
    std::string host{DEFAULT_DEVICE_HOST};
    std::vector<UsbDevice> devices;

    bool operator==(const ConnectionStatus&) const = default;
};

// "connected", "reconnecting", "disconnected".
std::string_view connection_state_json_word(ConnectionState state);
// "Connected", "Reconnecting", "Disconnected": the state's name in log text.
std::string_view format_connection_state(ConnectionState state);
// Compact JSON with keys in record order.
std::string connection_status_to_json(const ConnectionStatus& status);

}  // namespace vl::link
