/*
 * Decodes and encodes USB/IP device-list replies as big-endian fixed layouts. parse_devlist_reply
 * checks the 12-byte header and bounds the device count. It then walks 312-byte device records,
 * each followed by num_interfaces 4-byte interface records, and checks the remaining length before
 * each one. Text fields are NUL-padded and fixed-width; a word-at-a-time ASCII scan reads them,
 * with lossy UTF-8 decoding as the fallback. Each parsed device gets its "<last path part>
 * [vvvv:pppp]" name written in place, and the encoders build the same layout for the simulator and
 * tests.
 */
#include "link/usbip_protocol.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "common/text.hpp"

namespace vl::link {

// A path or bus id read from the wire is held without an allocation unless U+FFFD widens it.
static_assert(decltype(UsbDevice::path)::inline_capacity == DEVICE_PATH_SIZE);
static_assert(decltype(UsbDevice::busid)::inline_capacity == DEVICE_BUSID_SIZE);

namespace {

// The bytes " [vvvv:pppp]" a display name adds to its head.
constexpr std::size_t DISPLAY_NAME_EXTRA = 12;

// Big-endian read: bytes 0x12 0x34 give 0x1234.
std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Each byte is widened to 32 bits before shifting, so p[0] << 24 never shifts into the sign bit of
// a promoted int.
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// High byte first, the order be16 reads.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// High half then low half, so all four bytes go most significant first, as be32 reads them.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v));
}

// Writes exactly `width` bytes: a longer text is cut, a shorter one zero-padded. A text of exactly
// `width` bytes gets no NUL, which field_text and ascii_text_size read as the full field.
void put_fixed(std::vector<std::uint8_t>& out, std::string_view text, std::size_t width) {
    auto used = std::min(text.size(), width);
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(used));
    out.insert(out.end(), width - used, std::uint8_t{0});
}

// Never reads past `width`: the text runs to the first NUL, or over the whole field when there is
// none.
std::string_view field_text(const std::uint8_t* field, std::size_t width) {
    const auto* nul = static_cast<const std::uint8_t*>(std::memchr(field, 0, width));
    return {reinterpret_cast<const char*>(field),
            nul ? static_cast<std::size_t>(nul - field) : width};
}

// Length of the text before the first NUL when all of it is ASCII, otherwise npos. Device
// texts nearly always are, so this one pass, a word at a time, usually replaces the NUL search
// and the UTF-8 check.
std::size_t ascii_text_size(const std::uint8_t* field, std::size_t width) {
    constexpr std::uint64_t ones = 0x0101010101010101u, high = 0x8080808080808080u;
    std::size_t i = 0;
    // Checks whole words while eight bytes remain; a passed word holds only bytes 0x01 to 0x7F. A
    // 32-byte bus id field takes four words, a 256-byte path 32.
    for (; width - i >= 8; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, field + i, 8);
        // A high bit here means a NUL or a byte >= 0x80 in the word (a borrow only ever runs
        // on from a NUL).
        if (((word - ones) | word) & high) break;
    }
    // Finds the exact byte inside the flagged word, or checks the last width % 8 bytes. "1-1" in a
    // zeroed 32-byte field flags the first word and returns 3 at its NUL.
    for (; i < width; ++i) {
        if (field[i] == 0) return i;
        if (field[i] >= 0x80) return std::string_view::npos;
    }
    // No NUL and all ASCII: the text fills the whole field.
    return width;
}

// The text read_fixed_string() describes, into a record's text.
template <std::size_t Width, std::size_t N>
void read_field(const std::uint8_t* field, InlineText<N>& out) {
    // On the ASCII path all Width bytes are copied even though the text is only `size` long; this
    // assert keeps that copy within the record's N inline bytes.
    static_assert(Width <= N);
    std::size_t size = ascii_text_size(field, Width);
    if (size == std::string_view::npos)
        out.assign(common::utf8_lossy(field_text(field, Width)));
    else  // the whole field: a copy of fixed size costs less than one of the text's size
        std::memcpy(out.overwrite(size), field, Width);
}

// Offsets: path at 0 (256 bytes) and bus id at 256 (32), three 32-bit words at 288, 292 and 296,
// three 16-bit values at 300, 302 and 304, then six single bytes from 306 to 311. The caller
// checks that all 312 bytes are present.
void decode_device_record(const std::uint8_t* p, UsbDevice& d) {
    read_field<DEVICE_PATH_SIZE>(p, d.path);
    read_field<DEVICE_BUSID_SIZE>(p + 256, d.busid);
    d.busnum = be32(p + 288);
    d.devnum = be32(p + 292);
    d.speed = be32(p + 296);
    d.vendor_id = be16(p + 300);
    d.product_id = be16(p + 302);
    d.bcd_device = be16(p + 304);
    d.device_class = p[306];
    d.device_subclass = p[307];
    d.device_protocol = p[308];
    d.configuration_value = p[309];
    d.num_configurations = p[310];
    d.num_interfaces = p[311];
}

// Four lowercase hex digits with no terminator, returning the position after them: 0x1d6b writes
// "1d6b".
char* put_hex4(char* out, std::uint16_t v) {
    static constexpr char digits[] = "0123456789abcdef";
    out[0] = digits[(v >> 12) & 0xF];
    out[1] = digits[(v >> 8) & 0xF];
    out[2] = digits[(v >> 4) & 0xF];
    out[3] = digits[v & 0xF];
    return out + 4;
}

// Text after the last slash: "/a/b/1-1" gives "1-1". An empty path, or one ending in a slash,
// gives "USB Device".
std::string_view display_name_head(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return last.empty() ? "USB Device" : last;
}

// "<head> [vvvv:pppp]" at `out`, which has room for head.size() + 12 bytes.
void write_display_name(char* out, std::string_view head, std::uint16_t vendor_id,
                        std::uint16_t product_id) {
    // Writes exactly head.size() + 12 bytes and no NUL, so each caller sizes the destination to
    // that.
    out = std::copy(head.begin(), head.end(), out);
    *out++ = ' ';
    *out++ = '[';
    out = put_hex4(out, vendor_id);
    *out++ = ':';
    out = put_hex4(out, product_id);
    *out = ']';
}

}  // namespace

// Version at byte 0, reply code at 2, status at 4, device count at 8.
DevlistReplyHeader decode_devlist_header(std::span<const std::uint8_t, DEVLIST_HEADER_SIZE> b) {
    return {be16(b.data()), be16(b.data() + 2), be32(b.data() + 4), be32(b.data() + 8)};
}

// Reads only the last byte, so a reader can learn how many interface bytes follow before decoding
// the record.
std::uint8_t device_record_interface_count(
    std::span<const std::uint8_t, DEVICE_RECORD_SIZE> record) {
    return record[DEVICE_INTERFACE_COUNT_OFFSET];
}

std::string too_many_devices_error(std::uint32_t count) {
    return fmt::format("Server reported {} devices (max {})", count, MAX_DEVLIST_DEVICES);
}

std::string too_many_interfaces_error(std::uint32_t count) {
    return fmt::format("Device reports {} interfaces (max {})", count, MAX_DEVICE_INTERFACES);
}

// The same ASCII scan and lossy fallback as read_field, but the result holds only the `size` text
// bytes.
std::string read_fixed_string(WireBytes field) {
    std::size_t size = ascii_text_size(field.data(), field.size());
    if (size == std::string_view::npos)
        return common::utf8_lossy(field_text(field.data(), field.size()));
    return {reinterpret_cast<const char*>(field.data()), size};
}

std::string device_display_name(std::string_view path, std::uint16_t vendor_id,
                                std::uint16_t product_id) {
    std::string_view head = display_name_head(path);
    // Sized exactly, then filled in place: path "/x/1-1" with vendor 0x1d6b and product 0x0002
    // gives "1-1 [1d6b:0002]", 3 + 12 = 15 bytes.
    std::string name(head.size() + DISPLAY_NAME_EXTRA, '\0');
    write_display_name(name.data(), head, vendor_id, product_id);
    return name;
}

std::expected<std::vector<UsbDevice>, std::string> parse_devlist_reply(WireBytes reply) {
    if (reply.size() < DEVLIST_HEADER_SIZE)
        return std::unexpected(fmt::format("Response too short: {} bytes (need 12)", reply.size()));
    auto header = decode_devlist_header(reply.first<DEVLIST_HEADER_SIZE>());
    // Checks run in order (length, reply code, status, device count), and the first one to fail
    // supplies the error.
    if (header.reply_code != OP_REP_DEVLIST)
        return std::unexpected(fmt::format("Unexpected command: 0x{:04x} (expected 0x{:04x})",
                                           header.reply_code, OP_REP_DEVLIST));
    if (header.status != 0)
        return std::unexpected(fmt::format("Server returned error status: {}", header.status));
    if (header.device_count > MAX_DEVLIST_DEVICES)
        return std::unexpected(too_many_devices_error(header.device_count));

    std::vector<UsbDevice> devices;
    // The count was already capped at 32, so this reservation stays small whatever the header
    // claims.
    devices.reserve(header.device_count);
    std::size_t pos = DEVLIST_HEADER_SIZE;
    for (std::uint32_t i = 0; i < header.device_count; ++i) {
        // Each advance of `pos` follows a length check, so `pos` never passes reply.size() and
        // this subtraction cannot wrap.
        std::size_t left = reply.size() - pos;
        if (left < DEVICE_RECORD_SIZE)
            return std::unexpected(
                fmt::format("Truncated device entry at offset {} (need 312, have {})", pos, left));
        UsbDevice& device = devices.emplace_back();
        decode_device_record(reply.data() + pos, device);
        // The cap is checked before `need` is computed; at the limit `need` is 32 * 4 = 128 bytes.
        if (device.num_interfaces > MAX_DEVICE_INTERFACES)
            return std::unexpected(too_many_interfaces_error(device.num_interfaces));
        pos += DEVICE_RECORD_SIZE;
        left = reply.size() - pos;
        // The interface records are only skipped, never decoded: two interfaces move `pos` on by
        // 8.
        std::size_t need = std::size_t{device.num_interfaces} * INTERFACE_RECORD_SIZE;
        if (left < need)
            return std::unexpected(fmt::format(
                "Truncated interface data at offset {} (need {}, have {})", pos, need, left));
        pos += need;
        // Written straight into the record: no text is built for every device of every poll.
        std::string_view head = display_name_head(device.path);
        // Any error return above drops the partly filled vector, so a caller gets either every
        // device or none.
        write_display_name(device.product_name.overwrite(head.size() + DISPLAY_NAME_EXTRA), head,
                           device.vendor_id, device.product_id);
    }
    return devices;
}

std::vector<std::uint8_t> encode_devlist_header(const DevlistReplyHeader& header) {
    std::vector<std::uint8_t> out;
    out.reserve(DEVLIST_HEADER_SIZE);
    put16(out, header.version);
    put16(out, header.reply_code);
    put32(out, header.status);
    put32(out, header.device_count);
    return out;
}

// Exactly 312 bytes in the order decode_device_record reads them.
void append_device_record(std::vector<std::uint8_t>& out, const UsbDevice& d) {
    put_fixed(out, d.path, DEVICE_PATH_SIZE);
    put_fixed(out, d.busid, DEVICE_BUSID_SIZE);
    put32(out, d.busnum);
    put32(out, d.devnum);
    put32(out, d.speed);
    put16(out, d.vendor_id);
    put16(out, d.product_id);
    put16(out, d.bcd_device);
    out.push_back(d.device_class);
    out.push_back(d.device_subclass);
    out.push_back(d.device_protocol);
    out.push_back(d.configuration_value);
    out.push_back(d.num_configurations);
    out.push_back(d.num_interfaces);
}

// Class, subclass, protocol and a zero pad byte: four bytes per record.
void append_interface_record(std::vector<std::uint8_t>& out, const UsbipInterfaceRecord& r) {
    out.push_back(r.interface_class);
    out.push_back(r.interface_subclass);
    out.push_back(r.interface_protocol);
    out.push_back(0);
}

// The header count comes from devices.size(), but each record's num_interfaces is written as
// stored, so it decides how many interface bytes the parser expects after that record.
std::vector<std::uint8_t> encode_devlist_reply(std::span<const ExportedDevice> devices,
                                               std::uint32_t status, std::uint16_t version) {
    auto out = encode_devlist_header(
        {version, OP_REP_DEVLIST, status, static_cast<std::uint32_t>(devices.size())});
    for (const auto& e : devices) {
        append_device_record(out, e.device);
        for (const auto& i : e.interfaces)
            append_interface_record(out, i);
    }
    return out;
}

}  // namespace vl::link
