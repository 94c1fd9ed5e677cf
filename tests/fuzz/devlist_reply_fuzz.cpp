// The USB/IP device-list reply: the parser's limits hold, and what it reads, written again by
// the encoder, reads back the same.
#include "common/text.hpp"
#include "fuzz.hpp"
#include "link/usbip_protocol.hpp"

using namespace vl::link;

FUZZ_TARGET {
    auto devices = parse_devlist_reply(WireBytes(data, size));
    if (!devices) {
        FUZZ_CHECK(!devices.error().empty());
        return 0;
    }
    FUZZ_CHECK(devices->size() <= MAX_DEVLIST_DEVICES);
    std::size_t announced = DEVLIST_HEADER_SIZE;
    std::vector<ExportedDevice> exported;
    bool fits = true;
    for (const auto& d : *devices) {
        FUZZ_CHECK(d.num_interfaces <= MAX_DEVICE_INTERFACES);
        FUZZ_CHECK(vl::common::is_valid_utf8(d.path) && vl::common::is_valid_utf8(d.busid));
        FUZZ_CHECK(d.path.view().find('\0') == std::string_view::npos);
        FUZZ_CHECK(d.product_name == device_display_name(d.path, d.vendor_id, d.product_id));
        announced += DEVICE_RECORD_SIZE + std::size_t{d.num_interfaces} * INTERFACE_RECORD_SIZE;
        // Replacement characters can make a text longer than its field.
        fits = fits && d.path.size() <= DEVICE_PATH_SIZE && d.busid.size() <= DEVICE_BUSID_SIZE;
        exported.push_back({d, std::vector<UsbipInterfaceRecord>(d.num_interfaces)});
    }
    FUZZ_CHECK(announced <= size);
    FUZZ_CHECK(announced <= MAX_DEVLIST_REPLY_SIZE);

    auto again = encode_devlist_reply(exported);
    FUZZ_CHECK(again.size() == announced);
    auto reread = parse_devlist_reply(again);
    FUZZ_CHECK(reread.has_value());
    FUZZ_CHECK(reread->size() == devices->size());
    if (fits) FUZZ_CHECK(*reread == *devices);
    return 0;
}
