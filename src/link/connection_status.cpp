/*
 * Turns a ConnectionStatus into the state words and the JSON text that pages and logs use. Both
 * word functions read one table through state_words, so a state value outside the table reads as
 * disconnected. The JSON writer lists the devices in vector order, with the keys of each device in
 * record order.
 */
#include "link/connection_status.hpp"

#include <iterator>
#include <utility>

#include "common/json.hpp"

namespace vl::link {

namespace {

struct StateWords {
    std::string_view json;
    std::string_view log;
};

// Indexed by the state's value.
constexpr StateWords STATE_WORDS[] = {
    {"connected", "Connected"},
    {"reconnecting", "Reconnecting"},
    {"disconnected", "Disconnected"},
};

const StateWords& state_words(ConnectionState state) {
    auto index = static_cast<std::size_t>(state);
    // This guards values outside the table: a value of 7 cast into ConnectionState gives index 7,
    // past the three entries, so it gets entry 2, the disconnected words.
    return index < std::size(STATE_WORDS) ? STATE_WORDS[index] : STATE_WORDS[2];
}

}  // namespace

UsbDevice::UsbDevice() = default;

std::string_view connection_state_json_word(ConnectionState state) {
    return state_words(state).json;
}

std::string_view format_connection_state(ConnectionState state) {
    return state_words(state).log;
}

std::string connection_status_to_json(const ConnectionStatus& status) {
    // The array is made up front, so an empty device list still yields "devices": [] rather than a
    // null.
    auto devices = common::OrderedJson::array();
    for (const auto& d : status.devices)
        devices.push_back({{"path", d.path},
                           {"busid", d.busid},
                           {"busnum", d.busnum},
                           {"devnum", d.devnum},
                           {"speed", d.speed},
                           {"vendor_id", d.vendor_id},
                           {"product_id", d.product_id},
                           {"bcd_device", d.bcd_device},
                           {"device_class", d.device_class},
                           {"device_subclass", d.device_subclass},
                           {"device_protocol", d.device_protocol},
                           {"configuration_value", d.configuration_value},
                           {"num_configurations", d.num_configurations},
                           {"num_interfaces", d.num_interfaces},
                           {"product_name", d.product_name}});
    return common::to_json_text(
        common::OrderedJson{{"state", connection_state_json_word(status.state)},
                            {"host", status.host},
                            {"devices", std::move(devices)}});
}

}  // namespace vl::link
