// The Kelvo's HTTP answers read over a real loopback connection: the exchange reads no more
// than its cap and gives what the pure rules give for the bytes within it, and the status,
// CAN, Wi-Fi name and version readers built on it keep their promises.
#include <nlohmann/json.hpp>

#include <string>

#include "app/kelvo_commands.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "firmware/device_requests.hpp"
#include "fuzz.hpp"
#include "link/kelvo_web.hpp"
#include "link/wifi.hpp"
#include "loopback.hpp"

using namespace vl::link;
using vl::fuzz::LoopbackServer;

namespace {

// One server for the whole process, started on first use, so each input reuses its port.
LoopbackServer& server() {
    static LoopbackServer instance;
    return instance;
}

// Long waits on loopback keep a slow run from failing where the model would not.
constexpr std::chrono::milliseconds kWait{5000};

// What the exchange must answer for `reply`, by the pure rules.
std::expected<std::string, std::string> model(std::string_view reply, std::size_t cap,
                                              Decoding decoding, BodyRule rule) {
    // The cap is applied to raw bytes before decoding. Strict decoding rejects invalid UTF-8 with
    // this exact message; lossy decoding replaces bad bytes instead.
    std::string text(reply.substr(0, cap));
    if (decoding == Decoding::Strict) {
        if (!vl::common::is_valid_utf8(text))
            return std::unexpected(std::string("Read failed: stream did not contain valid UTF-8"));
    } else {
        text = vl::common::utf8_lossy(text);
    }
    auto body = extract_body(text, rule);
    // Every body failure maps to one message, so the exchange's error must match it word for word.
    if (!body) return std::unexpected(std::string("Invalid HTTP response"));
    return *body;
}

// A command's answer: the body as one JSON string that reads back to the body.
void check_command_answer(const std::string& body) {
    // Encoding the body as a JSON string and parsing it strictly must give the body back
    // unchanged.
    auto answer = vl::common::parse_json_strict(vl::common::json_string(body));
    FUZZ_CHECK(answer && answer->is_string() && answer->get<std::string>() == body);
}

}  // namespace

// Byte 0 picks one of five modes; bytes 1 and 2 form a big-endian cap from 1 to 8192; the rest is
// the reply the server sends. For example, 07 01 00 gives mode 2 and cap 1 + 256 = 257.
FUZZ_TARGET {
    if (size < 3) return 0;
    const std::uint8_t mode = data[0] % 5;
    const std::size_t cap = 1 + ((std::size_t{data[1]} << 8 | data[2]) % 8192);
    const std::string_view reply = vl::fuzz::as_text(data + 3, size - 3);
    auto& loopback = server();
    loopback.set_reply(reply);

    vl::app::KelvoAddress address;
    address.host = "127.0.0.1";
    address.web_port = loopback.port();
    address.can_ports = {loopback.port(), loopback.port()};
    address.timeout = kWait;

    switch (mode) {
        case 0: {
            DeviceRequest request;
            request.host = "127.0.0.1";
            request.port = loopback.port();
            request.connect_timeout = kWait;
            request.send_timeout = kWait;
            request.receive_timeout = kWait;
            request.cap = cap;
            // The top bits of the two cap bytes also pick decoding and body rule, so they share
            // bits with the cap.
            request.decoding = data[1] & 0x80 ? Decoding::Lossy : Decoding::Strict;
            request.body_rule = data[2] & 0x80 ? BodyRule::CrlfOnly : BodyRule::Standard;
            auto body = device_http_exchange(request);
            FUZZ_CHECK(body == model(reply, cap, request.decoding, request.body_rule));
            // Lossy decoding can turn one byte into a three-byte replacement character, hence the
            // limit of three times the cap.
            if (body) FUZZ_CHECK(body->size() <= 3 * cap);
            break;
        }
        case 1: {
            auto body = vl::app::fetch_status_page(address);
            FUZZ_CHECK(body ==
                       model(reply, MAX_HTTP_RESPONSE_BYTES, Decoding::Strict, BodyRule::Standard));
            // The request line sent must name the status page.
            FUZZ_CHECK(loopback.last_request().starts_with("GET /cgi-bin/status.cgi HTTP/1.0\r\n"));
            if (body) check_command_answer(*body);
            break;
        }
        case 2: {
            auto body = vl::app::fetch_can_endpoint("status?x=1", CAN_PORT_SECOND, address);
            FUZZ_CHECK(body ==
                       model(reply, MAX_HTTP_RESPONSE_BYTES, Decoding::Strict, BodyRule::Standard));
            // The endpoint text follows /api/ unchanged, query included.
            FUZZ_CHECK(loopback.last_request().starts_with("GET /api/status?x=1 HTTP/1.0\r\n"));
            if (body) check_command_answer(*body);
            break;
        }
        case 3: {
            auto ssid = lookup_device_ssid("127.0.0.1", {loopback.port(), kWait});
            auto body = model(reply, MAX_HTTP_RESPONSE_BYTES, Decoding::Strict, BodyRule::Standard);
            // A failed lookup checks nothing more; a successful one must come from a valid name in
            // a readable body.
            if (!ssid) break;
            FUZZ_CHECK(is_valid_ssid(*ssid));
            FUZZ_CHECK(body.has_value());
            // The plain reader below would end the document at a NUL byte.
            FUZZ_CHECK(body->find('\0') == std::string::npos);
            // The last of repeated members wins, as the plain reader keeps it.
            auto document = nlohmann::json::parse(*body, nullptr, false);
            // parse with exceptions off returns a discarded value on error, which is_object
            // rejects.
            FUZZ_CHECK(document.is_object() && document["ssid"] == *ssid);
            break;
        }
        default: {
            vl::firmware::DeviceTarget target;
            target.host = "127.0.0.1";
            target.port = loopback.port();
            target.get_connect_timeout = kWait;
            target.get_receive_timeout = kWait;
            auto version = vl::firmware::read_device_version(target);
            auto body = model(reply, MAX_HTTP_RESPONSE_BYTES, Decoding::Strict, BodyRule::Standard);
            // A model error is carried into info so both sides fail together.
            auto info = body ? vl::firmware::device_info_from_json(*body)
                             : std::expected<vl::firmware::DeviceInfo, std::string>(
                                   std::unexpected(body.error()));
            // The device read succeeds exactly when the model's body yields device info, with the
            // same version.
            FUZZ_CHECK(version.has_value() == info.has_value());
            if (version) FUZZ_CHECK(*version == info->version);
            if (info) {
                // The version written back as JSON must read back the same.
                auto again = vl::firmware::device_info_from_json(
                    vl::common::to_json_text({{"version", info->version}}));
                FUZZ_CHECK(again && again->version == info->version);
            }
            break;
        }
    }
    return 0;
}
