// The tool's "port" listing, decoded as the caller decodes it: each record found is written as
// valid JSON that reads back to the same record, and the records written again as a listing
// parse back to the same records.
#include <string>

#include "common/json.hpp"
#include "common/text.hpp"
#include "fuzz.hpp"
#include "link/device.hpp"

using namespace vl::link;

FUZZ_TARGET {
    std::string output = vl::common::utf8_lossy(vl::fuzz::as_text(data, size));
    auto ports = parse_usbip_port_list(output);

    std::size_t address_lines = 0;
    for (auto at = output.find("-> usbip://"); at != std::string::npos;
         at = output.find("-> usbip://", at + 1))
        ++address_lines;
    FUZZ_CHECK(ports.size() <= address_lines);

    auto json = vl::common::parse_json_strict(attached_ports_to_json(ports));
    FUZZ_CHECK(json.has_value() && json->is_array() && json->size() == ports.size());
    std::string listing;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const auto& record = (*json)[i];
        const auto& port = ports[i];
        FUZZ_CHECK(record.is_object() && record.size() == 4);
        FUZZ_CHECK(record["port"].get<std::uint64_t>() == port.port);
        FUZZ_CHECK(record["busid"].get<std::string>() == port.busid);
        FUZZ_CHECK(record["host"].get<std::string>() == port.host);
        FUZZ_CHECK(record["product_name"].get<std::string>() == port.product_name);
        FUZZ_CHECK(port.host.find_first_of(":/\n") == std::string::npos);
        FUZZ_CHECK(port.busid.find('\n') == std::string::npos);

        listing += "Port " + std::to_string(port.port) + ": <Port in Use> at High Speed(480Mbps)\n";
        if (!port.product_name.empty()) listing += "       " + port.product_name + "\n";
        listing += "       -> usbip://" + port.host + ":3240/" + port.busid + "\n";
    }
    FUZZ_CHECK(parse_usbip_port_list(listing) == ports);
    return 0;
}
