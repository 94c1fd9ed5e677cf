/*
 * Tests the JSON form of the connection status record: state word, host, and a device list with
 * every field in record order as decimal numbers. Strings are escaped so the output parses
 * strictly and round-trips to the same bytes. Parameterized suites check product-name escaping,
 * and that changing any single field makes two records unequal and their JSON different. The state
 * enum's words, numeric values and one-byte size are pinned too.
 */
#include "link/connection_status.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/json.hpp"

namespace vl::link {
namespace {

// A device with every field set, some at the top of their range (busnum 4294967295, product_id
// 65535), so the expected text checks that extreme values are written unchanged.
UsbDevice full_device() {
    UsbDevice d;
    d.path = "/sys/devices/platform/ehci/usb1/1-1";
    d.busid = "1-1";
    d.busnum = 4294967295u;
    d.devnum = 7;
    d.speed = 3;
    d.vendor_id = 0xabcd;
    d.product_id = 65535;
    d.bcd_device = 0x0100;
    d.device_class = 255;
    d.device_subclass = 2;
    d.device_protocol = 1;
    d.configuration_value = 1;
    d.num_configurations = 1;
    d.num_interfaces = 32;
    d.product_name = "1-1 [abcd:ffff]";
    return d;
}

// A default record is disconnected, with the default host and an empty devices array.
TEST(ConnectionStatus, InitialRecordIsDisconnectedWithTheKelvoHost) {
    EXPECT_EQ(connection_status_to_json(ConnectionStatus{}),
              R"({"state":"disconnected","host":"192.168.8.1","devices":[]})");
}

TEST(ConnectionStatus, DeviceFieldsInRecordOrderAsDecimalNumbers) {
    ConnectionStatus status{ConnectionState::Connected, "192.168.8.1", {full_device()}};
    // Hex ids are written in decimal: 0xabcd is 43981 and 0x0100 is 256.
    EXPECT_EQ(connection_status_to_json(status),
              R"({"state":"connected","host":"192.168.8.1","devices":[{"path":)"
              R"("/sys/devices/platform/ehci/usb1/1-1","busid":"1-1","busnum":4294967295,)"
              R"("devnum":7,"speed":3,"vendor_id":43981,"product_id":65535,"bcd_device":256,)"
              R"("device_class":255,"device_subclass":2,"device_protocol":1,)"
              R"("configuration_value":1,"num_configurations":1,"num_interfaces":32,)"
              R"("product_name":"1-1 [abcd:ffff]"}]})");
}

TEST(ConnectionStatus, DevicesAreWrittenInListOrder) {
    auto a = full_device();
    auto b = full_device();
    b.busid = "1-2";
    // The list a, b, a checks that order is kept and a repeated device is not merged.
    ConnectionStatus status{ConnectionState::Connected, "192.168.8.1", {a, b, a}};
    auto json = common::parse_json_strict(connection_status_to_json(status));
    ASSERT_TRUE(json.has_value()) << json.error();
    ASSERT_EQ((*json)["devices"].size(), 3u);
    EXPECT_EQ((*json)["devices"][0]["busid"], "1-1");
    EXPECT_EQ((*json)["devices"][1]["busid"], "1-2");
    EXPECT_EQ((*json)["devices"][2]["busid"], "1-1");
}

TEST(ConnectionStatus, StatesOtherThanConnectedCarryAnEmptyArray) {
    // Reconnecting and disconnected records are given no devices here; a connected record with
    // none also writes [] instead of leaving the key out.
    for (auto [state, word] : {std::pair{ConnectionState::Reconnecting, "reconnecting"},
                               std::pair{ConnectionState::Disconnected, "disconnected"}}) {
        EXPECT_EQ(connection_status_to_json({state, "192.168.8.1", {}}),
                  std::string(R"({"state":")") + word + R"(","host":"192.168.8.1","devices":[]})");
    }
    EXPECT_EQ(connection_status_to_json({ConnectionState::Connected, "192.168.8.1", {}}),
              R"({"state":"connected","host":"192.168.8.1","devices":[]})");
}

TEST(ConnectionStatus, StateWords) {
    EXPECT_EQ(format_connection_state(ConnectionState::Connected), "Connected");
    EXPECT_EQ(format_connection_state(ConnectionState::Reconnecting), "Reconnecting");
    EXPECT_EQ(format_connection_state(ConnectionState::Disconnected), "Disconnected");
    EXPECT_EQ(connection_state_json_word(ConnectionState::Connected), "connected");
    EXPECT_EQ(static_cast<int>(ConnectionState::Connected), 0);
    EXPECT_EQ(static_cast<int>(ConnectionState::Reconnecting), 1);
    EXPECT_EQ(static_cast<int>(ConnectionState::Disconnected), 2);
    // The enum must occupy exactly one byte.
    static_assert(sizeof(ConnectionState) == 1);
}

// name labels the generated test, and written is the exact JSON expected for product_name.
struct NameCase {
    const char* name;
    std::string product_name;
    std::string written;
};

class ProductNameEscaping : public testing::TestWithParam<NameCase> {};

// The escaped name must be the device's last member, and the whole text must parse back to the
// original bytes.
TEST_P(ProductNameEscaping, StaysValidJsonAndRoundTrips) {
    auto d = full_device();
    d.product_name = GetParam().product_name;
    auto text = connection_status_to_json({ConnectionState::Connected, "192.168.8.1", {d}});
    std::string tail = ",\"product_name\":" + GetParam().written + "}]}";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    auto json = common::parse_json_strict(text);
    ASSERT_TRUE(json.has_value()) << json.error();
    EXPECT_EQ((*json)["devices"][0]["product_name"].get<std::string>(), GetParam().product_name);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProductNameEscaping,
    testing::Values(NameCase{"Quote", "My \"fast\" disk", R"("My \"fast\" disk")"},
                    NameCase{"Backslash", R"(C:\dev\usb)", R"("C:\\dev\\usb")"},
                    NameCase{"NewlineAndTab", "a\nb\tc", R"("a\nb\tc")"},
                    NameCase{"OtherControls", std::string("x\x01y\x1f", 4) + std::string(1, '\0'),
                             R"("x\u0001y\u001f\u0000")"},
                    NameCase{"NonAscii", "Gr\xC3\xA4tchen \xE2\x80\x94 \xF0\x9F\x94\x8C",
                             "\"Gr\xC3\xA4tchen \xE2\x80\x94 \xF0\x9F\x94\x8C\""},
                    NameCase{"Slash", "a/b", R"("a/b")"}),
    [](const auto& info) { return std::string(info.param.name); });

// The host goes through the same escaping as product names.
TEST(ConnectionStatus, HostIsEscapedToo) {
    EXPECT_EQ(connection_status_to_json({ConnectionState::Disconnected, "a\"b", {}}),
              R"({"state":"disconnected","host":"a\"b","devices":[]})");
}

// A named edit applied to a copy of the two-device status.
struct Change {
    const char* name;
    std::function<void(ConnectionStatus&)> apply;
};

class StatusEquality : public testing::TestWithParam<Change> {};

ConnectionStatus two_devices() {
    auto b = full_device();
    b.busid = "1-2";
    b.product_name = "1-2 [abcd:ffff]";
    return {ConnectionState::Connected, "192.168.8.1", {full_device(), b}};
}

// An untouched copy must compare equal; after the edit, both equality and the JSON text must
// differ.
TEST_P(StatusEquality, AnyChangeCountsAsAChange) {
    auto base = two_devices();
    auto changed = base;
    EXPECT_EQ(changed, base);
    GetParam().apply(changed);
    EXPECT_NE(changed, base);
    EXPECT_NE(connection_status_to_json(changed), connection_status_to_json(base));
}

// The edits cover every device field plus list order and length, so leaving any of them out of the
// comparison or the output fails a case.
INSTANTIATE_TEST_SUITE_P(
    Fields, StatusEquality,
    testing::Values(
        Change{"State", [](auto& s) { s.state = ConnectionState::Reconnecting; }},
        Change{"Host", [](auto& s) { s.host = "192.168.8.2"; }},
        Change{"Order", [](auto& s) { std::swap(s.devices[0], s.devices[1]); }},
        Change{"DeviceRemoved", [](auto& s) { s.devices.pop_back(); }},
        Change{"ProductName", [](auto& s) { s.devices[1].product_name = "Flash Disk"; }},
        Change{"Path", [](auto& s) { s.devices[0].path = std::string(s.devices[0].path) + "x"; }},
        Change{"Busid", [](auto& s) { s.devices[0].busid = "2-1"; }},
        Change{"Busnum", [](auto& s) { s.devices[0].busnum = 1; }},
        Change{"Devnum", [](auto& s) { s.devices[0].devnum++; }},
        Change{"Speed", [](auto& s) { s.devices[0].speed++; }},
        Change{"VendorId", [](auto& s) { s.devices[0].vendor_id++; }},
        Change{"ProductId", [](auto& s) { s.devices[0].product_id--; }},
        Change{"BcdDevice", [](auto& s) { s.devices[0].bcd_device++; }},
        Change{"DeviceClass", [](auto& s) { s.devices[0].device_class--; }},
        Change{"DeviceSubclass", [](auto& s) { s.devices[0].device_subclass++; }},
        Change{"DeviceProtocol", [](auto& s) { s.devices[0].device_protocol++; }},
        Change{"ConfigurationValue", [](auto& s) { s.devices[0].configuration_value++; }},
        Change{"NumConfigurations", [](auto& s) { s.devices[0].num_configurations++; }},
        Change{"NumInterfaces", [](auto& s) { s.devices[0].num_interfaces--; }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vl::link
