/*
 * Holds the simulated Kelvo's state and the JSON views of it: the USB devices it exports, its CAN
 * daemons and its firmware details. Device lists come either from default_devices or from JSON
 * handled by devices_from_json, device_from_json_text and load_devices, which go through
 * device_from_json and read_number and report the first problem as an error text. The Kelvo
 * constructor builds the devices and the CAN daemons from the options. CanDaemon::tick advances
 * the counters and changes one button on each call, and the *_json methods render what the HTTP
 * and control code serves. sha256_hex gives the lower-case digest used to check uploads.
 */
#include <sodium.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "sim.hpp"

namespace kelvo_sim {
namespace {

using nlohmann::json;

// Fills the fields the default list needs. The path is built from the bus ID before the ID is
// moved, and the interface count is taken from the list; default_devices sets devnum afterwards.
SimDevice make_device(std::string busid, std::uint16_t vendor, std::uint16_t product,
                      std::uint32_t speed, std::vector<vl::link::UsbipInterfaceRecord> ifs,
                      std::optional<std::string> name) {
    SimDevice d;
    auto& u = d.exported.device;
    u.path = "/sys/devices/platform/soc/kelvo-usb/usb1/1-1/" + busid;
    u.busid = std::move(busid);
    u.busnum = 1;
    u.speed = speed;
    u.vendor_id = vendor;
    u.product_id = product;
    u.bcd_device = 0x0100;
    u.configuration_value = 1;
    u.num_configurations = 1;
    u.num_interfaces = static_cast<std::uint8_t>(ifs.size());
    d.exported.interfaces = std::move(ifs);
    d.name = std::move(name);
    return d;
}

// A number, or a text of hexadecimal digits with an optional "0x" (the way IDs are written).
template <class T>
std::expected<T, std::string> read_number(const json& object, const char* key, T fallback,
                                          bool hex_text = false) {
    // A missing key or a JSON null gives the fallback. An unsigned JSON number must fit in T, and
    // negative or fractional numbers are refused, as are strings when hex_text is false.
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return fallback;
    if (it->is_number_unsigned()) {
        auto value = it->get<std::uint64_t>();
        if (value > std::numeric_limits<T>::max())
            return std::unexpected(fmt::format("\"{}\" is out of range", key));
        return static_cast<T>(value);
    }
    // For example, "0x1f" and "1f" both give 31. An empty text, a lone "0x", trailing non-hex
    // characters such as in "12g", and a value too large for T are all refused.
    if (hex_text && it->is_string()) {
        std::string text = it->get<std::string>();
        if (text.starts_with("0x") || text.starts_with("0X")) text = text.substr(2);
        unsigned long value = 0;
        std::size_t used = 0;
        try {
            value = std::stoul(text, &used, 16);
        } catch (...) {
            used = 0;
        }
        if (used == 0 || used != text.size() || value > std::numeric_limits<T>::max())
            return std::unexpected(fmt::format("\"{}\" is not a hexadecimal number", key));
        return static_cast<T>(value);
    }
    return std::unexpected(fmt::format("\"{}\" must be a number", key));
}

// index is the device's place in the list and only sets the default devnum, index + 2, which
// matches default_devices. Each take keeps the first error it meets and leaves a field that failed
// unchanged, so every numeric field is read before an error is returned.
std::expected<SimDevice, std::string> device_from_json(const json& object, std::size_t index) {
    if (!object.is_object()) return std::unexpected(std::string("a device must be an object"));
    auto busid = object.find("busid");
    if (busid == object.end() || !busid->is_string())
        return std::unexpected(std::string("a device needs a \"busid\" text"));
    SimDevice d;
    auto& u = d.exported.device;
    u.busid = busid->get<std::string>();
    u.path = object.value("path",
                          "/sys/devices/platform/soc/kelvo-usb/usb1/1-1/" + std::string(u.busid));
    std::string problem;
    auto take = [&](auto& field, const char* key, auto fallback, bool hex = false) {
        using T = std::remove_reference_t<decltype(field)>;
        auto value = read_number<T>(object, key, static_cast<T>(fallback), hex);
        if (!value && problem.empty()) problem = value.error();
        if (value) field = *value;
    };
    take(u.busnum, "busnum", 1);
    take(u.devnum, "devnum", index + 2);
    take(u.speed, "speed", 3);
    take(u.vendor_id, "vendor_id", 0, true);
    take(u.product_id, "product_id", 0, true);
    take(u.bcd_device, "bcd_device", 0x0100, true);
    take(u.device_class, "device_class", 0);
    take(u.device_subclass, "device_subclass", 0);
    take(u.device_protocol, "device_protocol", 0);
    take(u.configuration_value, "configuration_value", 1);
    take(u.num_configurations, "num_configurations", 1);
    // Without an "interfaces" key the device gets a single interface with class 0xff and subclass
    // and protocol 0; an empty list gives no interfaces.
    auto ifs = object.find("interfaces");
    if (ifs != object.end()) {
        if (!ifs->is_array()) return std::unexpected(std::string("\"interfaces\" must be a list"));
        for (const auto& entry : *ifs) {
            if (!entry.is_array() || entry.size() != 3)
                return std::unexpected(std::string("an interface is [class, subclass, protocol]"));
            vl::link::UsbipInterfaceRecord record;
            record.interface_class = entry[0].get<std::uint8_t>();
            record.interface_subclass = entry[1].get<std::uint8_t>();
            record.interface_protocol = entry[2].get<std::uint8_t>();
            d.exported.interfaces.push_back(record);
        }
    } else {
        d.exported.interfaces.push_back({0xff, 0, 0});
    }
    // An explicit count differing from the list makes a malformed reply on purpose.
    take(u.num_interfaces, "num_interfaces", d.exported.interfaces.size());
    // A numeric problem is reported only after the interfaces are checked, so an interface error
    // is returned first.
    if (!problem.empty()) return std::unexpected(problem);
    auto name = object.find("name");
    // A name that is not a string is ignored, and the device stays unnamed.
    if (name != object.end() && name->is_string()) d.name = name->get<std::string>();
    return d;
}

// The Kelvo constructor gives these profiles to the CAN daemons in turn.
const char* const kProfiles[] = {"haltech_a", "ecumaster"};

}  // namespace

// Devnums run from 2 in list order, the same default that device_from_json uses for the same
// index.
std::vector<SimDevice> default_devices() {
    std::vector<SimDevice> list;
    // The same list as tools/kelvo-sim/devices.example.json.
    list.push_back(make_device("1-1.1", 0x0781, 0x5567, 3, {{0x08, 0x06, 0x50}},
                               std::string("USB Flash Drive")));
    list.push_back(make_device("1-1.2", 0x0403, 0x6001, 2, {{0xff, 0xff, 0xff}},
                               std::string("USB Serial Adapter")));
    list.push_back(make_device("1-1.3", 0x046d, 0xc52b, 2,
                               {{0x03, 0x01, 0x01}, {0x03, 0x01, 0x02}, {0x03, 0x00, 0x00}},
                               std::nullopt));
    // The CAN adapter the Kelvo uses itself; the main page never lists it.
    list.push_back(
        make_device("1-1.4", 0x1d50, 0x606f, 3, {{0xff, 0xff, 0xff}}, std::string("CAN Adapter")));
    for (std::size_t i = 0; i < list.size(); ++i)
        list[i].exported.device.devnum = static_cast<std::uint32_t>(i + 2);
    return list;
}

// Parsing does not throw: text that is not JSON comes back as an error. Errors name the device by
// its place counted from 1, for example "device 2: a device needs a "busid" text". An empty list
// is accepted.
std::expected<std::vector<SimDevice>, std::string> devices_from_json(const std::string& text) {
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::unexpected(std::string("the device list is not JSON"));
    if (!value.is_array()) return std::unexpected(std::string("the device list must be a list"));
    std::vector<SimDevice> list;
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto device = device_from_json(value[i], i);
        if (!device) return std::unexpected(fmt::format("device {}: {}", i + 1, device.error()));
        list.push_back(std::move(*device));
    }
    return list;
}

// A single device is parsed with index 0, so its default devnum is 2, whatever list it joins.
std::expected<SimDevice, std::string> device_from_json_text(const std::string& text) {
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::unexpected(std::string("the device is not JSON"));
    return device_from_json(value, 0);
}

// A file that cannot be opened gives "cannot read" followed by the path; a readable file is parsed
// whole by devices_from_json.
std::expected<std::vector<SimDevice>, std::string> load_devices(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return devices_from_json(text.str());
}

// Each tick adds 50 to tx and between 48 and 52 to rx. It then changes one button, chosen by
// (ticks * 7 + number * 3) modulo the button count; for example, daemon 1 with 15 buttons picks
// index 10 on tick 1. A rotary button steps its LED through the colours and counts as pressed
// while any colour is lit; every other button flips and shows green while it is on.
void CanDaemon::tick() {
    ++ticks;
    tx += 50;
    rx += 48 + ticks % 5;
    if (buttons.empty()) return;
    std::size_t i = (ticks * 7 + static_cast<std::size_t>(number) * 3) % buttons.size();
    if (modes[i] == "rotary") {
        // off -> green -> amber -> red -> off
        Led& led = leds[i];
        if (!led.g && !led.a && !led.r) {
            led.g = true;
        } else if (led.g) {
            led = {false, true, false};
        } else if (led.a) {
            led = {false, false, true};
        } else {
            led = {};
        }
        buttons[i] = led.g || led.a || led.r;
    } else {
        buttons[i] = !buttons[i];
        leds[i] = {static_cast<bool>(buttons[i]), false, false};
    }
}

// The bus state and negotiation fields are fixed values; LEDs and buttons are listed in button
// order.
std::string CanDaemon::status_json() const {
    json leds_json = json::array();
    for (const auto& led : leds)
        leds_json.push_back({{"g", led.g}, {"a", led.a}, {"r", led.r}});
    json buttons_json = json::array();
    for (bool b : buttons)
        buttons_json.push_back(b);
    json doc = {{"profile", profile},
                {"num_buttons", buttons.size()},
                {"base_id", base_id},
                {"bus_state", "active"},
                {"negotiation_done", true},
                {"ws_clients", ws_clients},
                {"device_name", device_name},
                {"can_interface", interface_name},
                {"api_port", api_port},
                {"bitrate", bitrate},
                {"tx_count", tx},
                {"rx_count", rx},
                {"error_count", errors},
                {"buttons", buttons_json},
                {"button_leds", leds_json}};
    return doc.dump();
}

// Lists one mode object per button, in button order.
std::string CanDaemon::config_json() const {
    json list = json::array();
    for (const auto& mode : modes)
        list.push_back({{"mode", mode}});
    return json{{"profile", profile}, {"base_id", base_id}, {"buttons", list}}.dump();
}

// Bus IDs in options.unnamed lose their default names, and IDs not in the list are ignored. Daemon
// n gets API port 8079 + n, interface can{n-1}, alternating profiles, and 15 buttons for daemon 1
// or 8 for the rest.
Kelvo::Kelvo(Options o) : options(std::move(o)) {
    firmware_version = options.firmware_version;
    devices = default_devices();
    for (const auto& busid : options.unnamed)
        for (auto& d : devices)
            if (d.exported.device.busid == busid) d.name.reset();
    for (int n = 1; n <= options.can_adapters; ++n) {
        CanDaemon daemon;
        daemon.number = n;
        daemon.api_port = static_cast<std::uint16_t>(8079 + n);
        daemon.interface_name = fmt::format("can{}", n - 1);
        daemon.device_name = fmt::format("CAN Adapter {}", n);
        daemon.bitrate = n == 1 ? 500000 : 1000000;
        daemon.profile = kProfiles[(n - 1) % 2];
        daemon.base_id = n == 1 ? 1600 : 1616;
        std::size_t count = n == 1 ? 15 : 8;
        daemon.buttons.assign(count, false);
        daemon.leds.assign(count, {});
        daemon.modes.assign(count, "toggle");
        // The modulo keeps these indices in range for any count; with 15 or 8 buttons, button 5 is
        // rotary and button 7 momentary.
        daemon.modes[4 % count] = "rotary";
        daemon.modes[6 % count] = "momentary";
        can.push_back(std::move(daemon));
    }
}

// Uptime counts whole seconds since booted.
std::string Kelvo::status_json() const {
    auto uptime = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - booted);
    json adapters = json::array();
    for (const auto& daemon : can)
        adapters.push_back({{"interface", daemon.interface_name},
                            {"name", daemon.device_name},
                            {"bitrate", daemon.bitrate},
                            {"port", daemon.api_port}});
    json doc = {{"hostname", "kelvo"},
                {"ssid", options.ssid},
                {"clients", options.clients},
                {"uptime_secs", uptime.count()},
                {"firmware_version", firmware_version},
                {"can_devices", adapters}};
    return doc.dump();
}

std::string Kelvo::names_json() const {
    json list = json::array();
    for (const auto& d : devices)
        if (d.name) list.push_back({{"busid", d.exported.device.busid}, {"name", *d.name}});
    return list.dump();
}

std::string Kelvo::device_info_json() const {
    return json{{"version", firmware_version}}.dump();
}

// Unlike names_json, lists every device, with null for a missing name, and gives the pending
// upload's version or null.
std::string Kelvo::state_json() const {
    json list = json::array();
    for (const auto& d : devices)
        list.push_back(
            {{"busid", d.exported.device.busid}, {"name", d.name ? json(*d.name) : json(nullptr)}});
    json doc = {{"firmware_version", firmware_version},
                {"usbip", usbip_mode == UsbipMode::Up ? "up" : "silent"},
                {"devices", list},
                {"uploaded", uploaded ? json(uploaded->version) : json(nullptr)}};
    return doc.dump();
}

// Each digest byte becomes two lower-case hex digits, high nibble first, which makes 64
// characters.
std::string sha256_hex(std::string_view data) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : digest) {
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 15]);
    }
    return hex;
}

}  // namespace kelvo_sim
