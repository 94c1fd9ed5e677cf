/*
 * Tests the device-list wire format on its own, without sockets. It checks the fixed request
 * bytes, the exact big-endian layout of a 312-byte device record and that an encoded reply parses
 * back to the same devices. A table of malformed buffers fixes the order of checks in
 * `parse_devlist_reply` (length, command, status, device count, then each record and its
 * interfaces) and the exact error texts and byte offsets. Further tables check how
 * `read_fixed_string` ends at NUL and replaces bad UTF-8, and how `device_display_name` builds
 * names.
 */
#include "link/usbip_protocol.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace vl::link {
namespace {

using Buffer = std::vector<std::uint8_t>;

// Every field has a distinct, non-zero value, so a field written at the wrong offset or in the
// wrong byte order shows in the layout test.
UsbDevice sample_device(std::string path, std::string busid, std::uint16_t vendor,
                        std::uint16_t product, std::uint8_t interfaces) {
    UsbDevice d;
    d.path = std::move(path);
    d.busid = std::move(busid);
    d.busnum = 1;
    // Four distinct bytes, so the record must show them as 1, 2, 3, 4 to prove big-endian order.
    d.devnum = 0x01020304;
    d.speed = 3;
    d.vendor_id = vendor;
    d.product_id = product;
    d.bcd_device = 0x0100;
    d.device_class = 0xef;
    d.device_subclass = 2;
    d.device_protocol = 1;
    d.configuration_value = 1;
    d.num_configurations = 1;
    d.num_interfaces = interfaces;
    return d;
}

ExportedDevice exported(UsbDevice d) {
    ExportedDevice e{std::move(d), {}};
    for (std::uint8_t i = 0; i < e.device.num_interfaces; ++i)
        e.interfaces.push_back({8, 6, i});
    return e;
}

// The version can be overridden to show that the parser does not reject other versions.
Buffer header(std::uint16_t code, std::uint32_t status, std::uint32_t count,
              std::uint16_t version = USBIP_VERSION) {
    return encode_devlist_header({version, code, status, count});
}

Buffer concat(Buffer a, const Buffer& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Buffer record(const UsbDevice& d) {
    Buffer out;
    append_device_record(out, d);
    return out;
}

TEST(UsbipProtocol, RequestIsTheFixedEightBytes) {
    EXPECT_EQ(Buffer(DEVLIST_REQUEST.begin(), DEVLIST_REQUEST.end()),
              (Buffer{0x01, 0x11, 0x80, 0x05, 0x00, 0x00, 0x00, 0x00}));
}

// Record layout: path in bytes 0 to 255, busid in 256 to 287, then busnum, devnum and speed as
// 4-byte big-endian values at 288. Vendor, product and bcdDevice follow as 2 bytes each at 300,
// then six single bytes, ending at 312.
TEST(UsbipProtocol, DeviceRecordLayoutIsBigEndianAtItsOffsets) {
    auto d = sample_device("/sys/devices/usb1/1-1", "1-1", 0x0781, 0x5567, 2);
    auto bytes = record(d);
    ASSERT_EQ(bytes.size(), DEVICE_RECORD_SIZE);
    // The 21-character path is followed by NUL padding, which starts at byte 21.
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 21), "/sys/devices/usb1/1-1");
    EXPECT_EQ(bytes[21], 0);
    EXPECT_EQ(std::string(bytes.begin() + 256, bytes.begin() + 259), "1-1");
    EXPECT_EQ(Buffer(bytes.begin() + 288, bytes.begin() + 300),
              (Buffer{0, 0, 0, 1, 1, 2, 3, 4, 0, 0, 0, 3}));
    EXPECT_EQ(Buffer(bytes.begin() + 300, bytes.end()),
              (Buffer{0x07, 0x81, 0x55, 0x67, 0x01, 0x00, 0xef, 2, 1, 1, 1, 2}));
}

// `product_name` is not sent on the wire. The parser derives it from the path, vendor and product,
// so the expected devices get it set before comparison.
TEST(UsbipProtocol, EncodedReplyParsesBackToTheSameDevices) {
    std::vector<ExportedDevice> list{
        exported(sample_device("/sys/devices/usb1/1-1", "1-1", 0x0781, 0x5567, 3)),
        exported(sample_device("/sys/devices/usb1/1-1.2", "1-1.2", 0xabcd, 0x0001, 0)),
        exported(sample_device("", "2-1", 0x0403, 0x6001, 1))};
    auto parsed = parse_devlist_reply(encode_devlist_reply(list));
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    ASSERT_EQ(parsed->size(), 3u);
    std::vector<std::string> names{"1-1 [0781:5567]", "1-1.2 [abcd:0001]",
                                   "USB Device [0403:6001]"};
    for (std::size_t i = 0; i < 3; ++i) {
        UsbDevice expected = list[i].device;
        // The empty path has no last component, so its name falls back to "USB Device".
        expected.product_name = names[i];
        EXPECT_EQ((*parsed)[i], expected) << i;
    }
}

// 32 devices with 32 interfaces each is the largest reply accepted: 12 + 32 × (312 + 32 × 4) =
// 14092 bytes, which must equal `MAX_DEVLIST_REPLY_SIZE`.
TEST(UsbipProtocol, LargestReplyIsAccepted) {
    std::vector<ExportedDevice> list;
    for (int i = 0; i < 32; ++i)
        list.push_back(exported(sample_device("/p/" + std::to_string(i), "1-" + std::to_string(i),
                                              0x1234, static_cast<std::uint16_t>(i), 32)));
    auto bytes = encode_devlist_reply(list);
    EXPECT_EQ(bytes.size(), MAX_DEVLIST_REPLY_SIZE);
    auto parsed = parse_devlist_reply(bytes);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->size(), 32u);
    EXPECT_EQ(parsed->back().product_name, "31 [1234:001f]");
}

struct ReplyCase {
    const char* name;
    // Each case builds its buffer only when the test runs, through this callable.
    std::function<Buffer()> bytes;
    std::string error;  // empty: accepted
    std::size_t devices = 0;
};

class ParseReply : public testing::TestWithParam<ReplyCase> {};

// The parser is given the whole reply in memory. Truncation is therefore reported as an offset
// with the needed and available counts, and not as a connection error.
TEST_P(ParseReply, AnswersTheListOrTheExactError) {
    auto result = parse_devlist_reply(GetParam().bytes());
    if (GetParam().error.empty()) {
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->size(), GetParam().devices);
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), GetParam().error);
    }
}

const UsbDevice kOne = sample_device("/a/1-1", "1-1", 1, 2, 0);
const UsbDevice kTwoIfaces = sample_device("/a/1-1", "1-1", 1, 2, 2);

// Checks run in the order length, command, status, count, then records. "CodeCheckedBeforeStatus"
// has a wrong code and a non-zero status and reports the code. "StatusLarge" announces one device
// but has no record, and still reports the status before any truncation. Offsets count from the
// start of the reply: 12 is the first record, 324 = 12 + 312 and 636 = 12 + 312 + 312.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseReply,
    testing::Values(
        ReplyCase{"Empty", [] { return Buffer{}; }, "Response too short: 0 bytes (need 12)"},
        ReplyCase{"ElevenBytes", [] { return Buffer(11, 0); },
                  "Response too short: 11 bytes (need 12)"},
        ReplyCase{"NoDevices", [] { return header(OP_REP_DEVLIST, 0, 0); }, ""},
        ReplyCase{"OtherVersionAccepted", [] { return header(OP_REP_DEVLIST, 0, 0, 0x0106); }, ""},
        ReplyCase{"EchoedRequestCode", [] { return header(OP_REQ_DEVLIST, 0, 0); },
                  "Unexpected command: 0x8005 (expected 0x0005)"},
        ReplyCase{"ZeroCode", [] { return header(0, 0, 0); },
                  "Unexpected command: 0x0000 (expected 0x0005)"},
        ReplyCase{"StatusOne", [] { return header(OP_REP_DEVLIST, 1, 0); },
                  "Server returned error status: 1"},
        ReplyCase{"StatusLarge", [] { return header(OP_REP_DEVLIST, 0xffffffff, 1); },
                  "Server returned error status: 4294967295"},
        ReplyCase{"CodeCheckedBeforeStatus", [] { return header(0x0003, 7, 0); },
                  "Unexpected command: 0x0003 (expected 0x0005)"},
        ReplyCase{"ThirtyThreeDevices", [] { return header(OP_REP_DEVLIST, 0, 33); },
                  "Server reported 33 devices (max 32)"},
        ReplyCase{"HugeDeviceCount", [] { return header(OP_REP_DEVLIST, 0, 0xffffffff); },
                  "Server reported 4294967295 devices (max 32)"},
        ReplyCase{"HeaderOnlyAnnouncingOne", [] { return header(OP_REP_DEVLIST, 0, 1); },
                  "Truncated device entry at offset 12 (need 312, have 0)"},
        ReplyCase{"SecondRecordMissing",
                  [] { return concat(header(OP_REP_DEVLIST, 0, 2), record(kOne)); },
                  "Truncated device entry at offset 324 (need 312, have 0)"},
        ReplyCase{"RecordCutShort",
                  [] {
                      auto b = concat(header(OP_REP_DEVLIST, 0, 1), record(kOne));
                      // Dropping the last byte leaves 311 of the 312 record bytes, which the error
                      // reports.
                      b.resize(b.size() - 1);
                      return b;
                  },
                  "Truncated device entry at offset 12 (need 312, have 311)"},
        ReplyCase{"ThirtyThreeInterfaces",
                  [] {
                      auto d = kOne;
                      d.num_interfaces = 33;
                      return concat(header(OP_REP_DEVLIST, 0, 1), record(d));
                  },
                  "Device reports 33 interfaces (max 32)"},
        ReplyCase{"InterfaceCount255",
                  [] {
                      auto d = kOne;
                      d.num_interfaces = 255;
                      // All 1020 interface bytes are present, yet the count alone is rejected
                      // before they are read.
                      return concat(concat(header(OP_REP_DEVLIST, 0, 1), record(d)),
                                    Buffer(255 * 4, 0));
                  },
                  "Device reports 255 interfaces (max 32)"},
        ReplyCase{"InterfacesMissing",
                  [] { return concat(header(OP_REP_DEVLIST, 0, 1), record(kTwoIfaces)); },
                  "Truncated interface data at offset 324 (need 8, have 0)"},
        ReplyCase{"InterfacesShort",
                  [] {
                      return concat(concat(header(OP_REP_DEVLIST, 0, 1), record(kTwoIfaces)),
                                    Buffer(7, 0));
                  },
                  "Truncated interface data at offset 324 (need 8, have 7)"},
        ReplyCase{"SecondDeviceInterfacesShort",
                  [] {
                      // The first device has no interfaces, so the second record starts at 324.
                      // Its interfaces are expected at 636 and 4 of the needed 8 bytes are there.
                      auto b = concat(header(OP_REP_DEVLIST, 0, 2), record(kOne));
                      return concat(concat(b, record(kTwoIfaces)), Buffer(4, 0));
                  },
                  "Truncated interface data at offset 636 (need 8, have 4)"},
        ReplyCase{"DeviceWithoutInterfacesThenNext",
                  [] {
                      auto b = concat(header(OP_REP_DEVLIST, 0, 2), record(kOne));
                      return concat(concat(b, record(kTwoIfaces)), Buffer(8, 0));
                  },
                  "", 2},
        ReplyCase{"TrailingBytesIgnored",
                  [] {
                      // Bytes after the announced devices are not part of the list and do not
                      // cause an error.
                      return concat(concat(header(OP_REP_DEVLIST, 0, 1), record(kOne)),
                                    Buffer(100, 0xff));
                  },
                  "", 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct FixedCase {
    const char* name;
    std::string field;
    std::string text;
};

class FixedString : public testing::TestWithParam<FixedCase> {};

// A field ends at its first NUL, or at its full width if it has none. Any bytes that are not valid
// UTF-8 become the replacement sequence EF BF BD.
TEST_P(FixedString, StopsAtFirstNulAndReplacesBadUtf8) {
    const auto& field = GetParam().field;
    // The view covers exactly the string's bytes, embedded NULs included, so each case sets the
    // field width through its length.
    WireBytes bytes(reinterpret_cast<const std::uint8_t*>(field.data()), field.size());
    EXPECT_EQ(read_fixed_string(bytes), GetParam().text);
}

// "CutSequence" ends a multi-byte lead byte with a NUL, and that incomplete sequence is replaced.
INSTANTIATE_TEST_SUITE_P(
    Cases, FixedString,
    testing::Values(
        FixedCase{"Padded", std::string("1-1.2\0\0\0\0\0\0", 11), "1-1.2"},
        FixedCase{"AllNul", std::string(32, '\0'), ""},
        FixedCase{"NoNul", std::string(256, 'a'), std::string(256, 'a')},
        FixedCase{"TextAfterNulDropped", std::string("ab\0cd", 5), "ab"},
        FixedCase{"InvalidByte",
                  std::string("a\xff"
                              "b\0",
                              4),
                  "a\xEF\xBF\xBD"
                  "b"},
        FixedCase{"CutSequence", std::string("x\xC3\0", 3), "x\xEF\xBF\xBD"},
        FixedCase{"Utf8Kept", "G\xC3\xA4rd", "G\xC3\xA4rd"},
        // Past the first eight bytes, which are looked at a word at a time.
        FixedCase{"NulInLaterWord", std::string("abcdefghij\0\xff\x01xyz", 16), "abcdefghij"},
        FixedCase{"NulEndsAWord", std::string("abcdefg\0\x01\x01", 10), "abcdefg"},
        FixedCase{"Utf8InLaterWord", "abcdefgh1-1 G\xC3\xA4rd", "abcdefgh1-1 G\xC3\xA4rd"},
        FixedCase{"InvalidInLaterWord", std::string("abcdefghijklmnop\xff\0", 18),
                  "abcdefghijklmnop\xEF\xBF\xBD"},
        FixedCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UsbipProtocol, PathOfFullWidthWithoutNulIsKeptWhole) {
    auto d = kOne;
    // 256 bytes fill the path field with no NUL, so the whole text must be kept.
    d.path = std::string(255, 'p') + "q";
    auto parsed = parse_devlist_reply(concat(header(OP_REP_DEVLIST, 0, 1), record(d)));
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ((*parsed)[0].path, d.path);
    // The path contains no '/', so the whole path becomes the name's first part.
    EXPECT_EQ((*parsed)[0].product_name, std::string(d.path) + " [0001:0002]");
}

TEST(UsbipProtocol, InvalidUtf8InRecordBecomesReplacement) {
    auto bytes = concat(header(OP_REP_DEVLIST, 0, 1), record(kOne));
    // Byte 12 is the first byte of the path, since the 12-byte header comes first. 12 + 256 is
    // where the busid field starts.
    bytes[12] = 'x';
    bytes[13] = 0xfe;
    bytes[14] = 0;
    // A lone continuation byte is invalid on its own and becomes one replacement sequence.
    bytes[12 + 256] = 0x80;
    bytes[12 + 257] = 0;
    auto parsed = parse_devlist_reply(bytes);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ((*parsed)[0].path, "x\xEF\xBF\xBD");
    EXPECT_EQ((*parsed)[0].busid, "\xEF\xBF\xBD");
}

struct NameCase {
    std::string path;
    std::uint16_t vendor;
    std::uint16_t product;
    std::string name;
};

// The name is the text after the last '/', or "USB Device" when that is empty, followed by vendor
// and product as four lowercase hex digits each. Spaces in the last component are kept.
TEST(UsbipProtocol, DisplayName) {
    for (const auto& c : std::vector<NameCase>{
             {"/sys/devices/platform/1-1", 0x0781, 0x5567, "1-1 [0781:5567]"},
             {"abc", 0x0403, 0x6001, "abc [0403:6001]"},
             {"", 0x0403, 0x6001, "USB Device [0403:6001]"},
             {"/sys/bus/", 0x0403, 0x6001, "USB Device [0403:6001]"},
             {"/", 0xABCD, 0x00ef, "USB Device [abcd:00ef]"},
             {"a/b/c d", 0, 0xffff, "c d [0000:ffff]"},
         }) {
        EXPECT_EQ(device_display_name(c.path, c.vendor, c.product), c.name) << c.path;
    }
}

TEST(UsbipProtocol, EncoderCutsOverlongTexts) {
    auto d = kOne;
    // 40 characters exceed the 32-byte busid field. The record must stay 312 bytes, and the parsed
    // busid holds only the first 32.
    d.busid = std::string(40, 'b');
    auto bytes = record(d);
    ASSERT_EQ(bytes.size(), DEVICE_RECORD_SIZE);
    auto parsed = parse_devlist_reply(concat(header(OP_REP_DEVLIST, 0, 1), bytes));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ((*parsed)[0].busid, std::string(32, 'b'));
}

}  // namespace
}  // namespace vl::link
