// device: the tool's port listing, kept apart from running the tool.
#include <optional>

#include "common/json.hpp"
#include "common/text.hpp"
#include "link/device.hpp"

namespace vl::link {

// Each port becomes one array element with the keys port, busid, host and product_name; an empty
// list gives an empty array.
std::string attached_ports_to_json(const std::vector<AttachedPort>& ports) {
    auto list = common::OrderedJson::array();
    for (const auto& p : ports)
        list.push_back({{"port", p.port},
                        {"busid", p.busid},
                        {"host", p.host},
                        {"product_name", p.product_name}});
    return common::to_json_text(list);
}

std::vector<AttachedPort> parse_usbip_port_list(std::string_view output) {
    constexpr std::string_view kPort = "Port ";
    constexpr std::string_view kAddress = "-> usbip://";

    std::vector<AttachedPort> ports;
    std::optional<AttachedPort> open;
    while (!output.empty()) {
        auto end = output.find('\n');
        std::string_view line = output.substr(0, end);
        // Removing end + 1 consumes the line feed; a last line without one empties `output` and
        // ends the loop.
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
        line = common::trim(line);  // the carriage return before a line feed goes with it

        if (line.starts_with(kPort)) {
            auto colon = line.find(':', kPort.size());
            // A Port line without a colon or with a non-numeric number is skipped and leaves any
            // open entry as it was.
            if (colon == std::string_view::npos) continue;
            auto number = common::parse_number<std::uint32_t>(
                common::trim(line.substr(kPort.size(), colon - kPort.size())));
            if (!number) continue;
            open = AttachedPort{*number, {}, {}, {}};
        } else if (line.starts_with(kAddress)) {
            if (!open) continue;
            auto rest = line.substr(kAddress.size());
            auto slash = rest.find('/');
            if (slash != std::string_view::npos) {
                auto server = rest.substr(0, slash);
                open->host = std::string(server.substr(0, server.find(':')));
                open->busid = std::string(rest.substr(slash + 1));
                ports.push_back(std::move(*open));
            }
            // An address line without a slash discards the open entry; either way the next entry
            // needs its own Port line.
            open.reset();
        } else if (open && !line.empty() && !line.starts_with("->") && !line.starts_with("==") &&
                   !line.starts_with("Imported")) {
            open->product_name = std::string(line);
        }
    }
    return ports;
}

}  // namespace vl::link
