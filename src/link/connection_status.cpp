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
    return index < std::size(STATE_WORDS) ? STATE_WORDS[index] : STATE_WORDS[2];
}

}  // namespace

std::string_view connection_state_json_word(ConnectionState state) {
    return state_words(state).json;
}

std::string_view format_connection_state(ConnectionState state) {
    return state_words(state).log;
}

std::string connection_status_to_json(const ConnectionStatus& status) {
    using common::json_string;
    std::string out;
    out.reserve(64 + status.devices.size() * 400);
    out += "{\"state\":\"";
    out += connection_state_json_word(status.state);
    out += "\",\"host\":";
    out += json_string(status.host);
    out += ",\"devices\":[";
    bool first = true;
    for (const auto& d : status.devices) {
        if (!first) out += ',';
        first = false;
        const std::pair<std::string_view, unsigned long> numbers[] = {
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
            {"num_interfaces", d.num_interfaces}};
        out += "{\"path\":";
        out += json_string(d.path);
        out += ",\"busid\":";
        out += json_string(d.busid);
        for (const auto& [key, value] : numbers) {
            out += ",\"";
            out += key;
            out += "\":";
            out += std::to_string(value);
        }
        out += ",\"product_name\":";
        out += json_string(d.product_name);
        out += '}';
    }
    out += "]}";
    return out;
}

}  // namespace vl::link
