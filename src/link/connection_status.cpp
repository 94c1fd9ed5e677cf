#include "link/connection_status.hpp"

#include "common/json.hpp"

namespace vl::link {

std::string_view connection_state_json_word(ConnectionState state) {
    switch (state) {
        case ConnectionState::Connected:
            return "connected";
        case ConnectionState::Reconnecting:
            return "reconnecting";
        case ConnectionState::Disconnected:
            return "disconnected";
    }
    return "disconnected";
}

std::string_view format_connection_state(ConnectionState state) {
    switch (state) {
        case ConnectionState::Connected:
            return "Connected";
        case ConnectionState::Reconnecting:
            return "Reconnecting";
        case ConnectionState::Disconnected:
            return "Disconnected";
    }
    return "Disconnected";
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
        auto number = [&](const char* key, unsigned long value) {
            out += ",\"";
            out += key;
            out += "\":";
            out += std::to_string(value);
        };
        out += "{\"path\":";
        out += json_string(d.path);
        out += ",\"busid\":";
        out += json_string(d.busid);
        number("busnum", d.busnum);
        number("devnum", d.devnum);
        number("speed", d.speed);
        number("vendor_id", d.vendor_id);
        number("product_id", d.product_id);
        number("bcd_device", d.bcd_device);
        number("device_class", d.device_class);
        number("device_subclass", d.device_subclass);
        number("device_protocol", d.device_protocol);
        number("configuration_value", d.configuration_value);
        number("num_configurations", d.num_configurations);
        number("num_interfaces", d.num_interfaces);
        out += ",\"product_name\":";
        out += json_string(d.product_name);
        out += '}';
    }
    out += "]}";
    return out;
}

}  // namespace vl::link
