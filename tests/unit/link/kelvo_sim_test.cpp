// The simulator as the program meets it: the built binary on loopback, spoken to through the
// program's own clients.
#include "kelvo_sim_process.hpp"

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include <fmt/format.h>
#include <sodium.h>

#include "link/kelvo_web.hpp"
#include "link/usbip_client.hpp"
#include "link/usbip_protocol.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using vl::link::DeviceRequest;
using vl::test::KelvoSimProcess;

namespace {

// Hashes the bytes with libsodium's SHA-256 and spells the 32-byte digest as 64 lowercase hex
// characters, two per byte, the form the upload header carries.
std::string sha256_hex(const std::string& data) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    std::string hex;
    for (unsigned char b : digest)
        hex += fmt::format("{:02x}", b);
    return hex;
}

// Builds a GET to the simulator on loopback with 2 s limits, so a port that is down fails the test
// quickly.
DeviceRequest get(std::uint16_t port, std::string path) {
    DeviceRequest request;
    request.host = "127.0.0.1";
    request.port = port;
    request.path = std::move(path);
    // emplace sets the optional send timeout and returns a reference to the new value, which is
    // then copied into connect_timeout, so both hold 2 s.
    request.connect_timeout = request.send_timeout.emplace(2s);
    request.receive_timeout = 2s;
    return request;
}

json get_json(std::uint16_t port, std::string path) {
    auto body = vl::link::device_http_exchange(get(port, std::move(path)));
    EXPECT_TRUE(body.has_value()) << body.error();
    // parse with exceptions off returns a discarded value for a body that is not JSON, so a bad
    // page fails the comparisons instead of throwing out of the test.
    return body ? json::parse(*body, nullptr, false) : json();
}

// Turns the GET into a firmware POST whose Content-Length comes from the image and whose digest
// travels in a header for the simulator to check against the body.
DeviceRequest upload(std::uint16_t port, const std::string& image, const std::string& sha) {
    auto request = get(port, "/cgi-bin/upgrade.cgi");
    request.method = "POST";
    request.extra_headers = {{"Content-Type", "application/octet-stream"},
                             {"Content-Length", std::to_string(image.size())},
                             {"X-Firmware-SHA256", sha},
                             {"Referer", "http://192.168.8.1/"}};
    request.body = image;
    return request;
}

using DeviceLists = std::vector<std::expected<std::vector<vl::link::UsbDevice>, std::string>>;

// Connects once and asks for the device list `times` times on that connection.
DeviceLists device_lists(std::uint16_t port, int times,
                         vl::link::DevlistTimeouts timeouts = {2s, 2s, 2s, 2s}) {
    // The coroutine takes its inputs as parameters, not captures, so they are copied into the
    // coroutine frame and outlive the lambda object.
    return vl::test::run_coro(
        [](std::uint16_t port, int times,
           vl::link::DevlistTimeouts timeouts) -> asio::awaitable<DeviceLists> {
            asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
            asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
            DeviceLists lists;
            asio::error_code ec;
            // Connects with an error code, not an exception, so a refused connection becomes one
            // error entry and the list ends with one element instead of times.
            socket.connect(endpoint, ec);
            if (ec) {
                lists.push_back(std::unexpected("connect: " + ec.message()));
                co_return lists;
            }
            // Every request reuses the one socket, so a server that answered only once per
            // connection would fail the later entries.
            for (int i = 0; i < times; ++i)
                lists.push_back(co_await vl::link::request_device_list(socket, timeouts));
            co_return lists;
        }(port, times, timeouts));
}

}  // namespace

TEST(KelvoSim, ServesTheWebPagesAsThePagesAndTheProgramReadThem) {
    // These flags reappear in the status JSON below; 1-1.2, passed to --unnamed, is absent from
    // the names page.
    KelvoSimProcess sim({"--unnamed", "1-1.2", "--ssid", "Kelvo-Test", "--clients", "3",
                         "--firmware-version", "1.4.1"});
    json status = get_json(sim.web_port(), "/cgi-bin/status.cgi");
    EXPECT_EQ(status["ssid"], "Kelvo-Test");
    EXPECT_EQ(status["clients"], 3);
    EXPECT_TRUE(status["uptime_secs"].is_number_unsigned());
    EXPECT_EQ(status["firmware_version"], "1.4.1");
    // The two CAN daemons' ports 8080 and 8081 are the api_port values that can_port(1) and
    // can_port(2) report in the CAN test.
    ASSERT_EQ(status["can_devices"].size(), 2u);
    EXPECT_EQ(status["can_devices"][0]["port"], 8080);
    EXPECT_EQ(status["can_devices"][1]["port"], 8081);
    EXPECT_EQ(status["can_devices"][0]["interface"], "can0");

    json names = get_json(sim.web_port(), "/cgi-bin/usbnames.cgi");
    ASSERT_TRUE(names.is_array());
    std::vector<std::string> named;
    for (const auto& entry : names)
        named.push_back(entry["busid"]);
    EXPECT_EQ(named, (std::vector<std::string>{"1-1.1", "1-1.4"}));

    EXPECT_EQ(get_json(sim.web_port(), "/cgi-bin/upgrade.cgi"), json({{"version", "1.4.1"}}));
    auto missing = vl::link::device_http_exchange(get(sim.web_port(), "/nothing"));
    ASSERT_TRUE(missing.has_value());
    // A missing page still yields a body, an HTML error page, so the exchange succeeds on a 404
    // and only the simulator's log shows the status.
    EXPECT_TRUE(missing->starts_with("<html>"));

    // The log names port 80 whatever web_port() the test connected to.
    EXPECT_TRUE(sim.wait_for_line("http 80 GET /cgi-bin/status.cgi host=127.0.0.1 -> 200"));
    EXPECT_TRUE(sim.wait_for_line("http 80 GET /nothing host=127.0.0.1 -> 404"));
}

TEST(KelvoSim, ChecksTheUploadAndComesBackFromTheFlashWithItsVersion) {
    // The simulated reboot after a flash lasts 400 ms, the figure echoed in the reboot down log
    // line.
    KelvoSimProcess sim({"--reboot-ms", "400"});
    // The first line carries the version 1.5.0 that the upload, flash and reboot lines report; the
    // size is 21 header bytes plus 100000, giving bytes=100021.
    const std::string image = "KELVO-FIRMWARE 1.5.0\n" + std::string(100000, '\x7f');
    const std::string sha = sha256_hex(image);

    auto answer_of = [](const std::expected<std::string, std::string>& body) {
        EXPECT_TRUE(body.has_value()) << body.error();
        return body ? json::parse(*body, nullptr, false) : json();
    };
    json refused = answer_of(
        vl::link::device_http_exchange(upload(sim.web_port(), image, std::string(64, '0'))));
    EXPECT_EQ(refused["success"], false);
    EXPECT_EQ(refused["error"], "SHA-256 mismatch");

    auto short_length = upload(sim.web_port(), image, sha);
    // Index 1 is the Content-Length header; declaring one byte fewer than the body sent must be
    // refused even though the digest is right.
    short_length.extra_headers[1].second = std::to_string(image.size() - 1);
    EXPECT_EQ(answer_of(vl::link::device_http_exchange(short_length))["success"], false);

    auto flash = get(sim.web_port(), "/cgi-bin/flash.cgi");
    flash.method = "POST";
    flash.body = "keep_settings=true";
    // 18 is the length of keep_settings=true; the same request succeeds once the good upload below
    // has been accepted.
    flash.extra_headers = {{"Content-Length", "18"}};
    EXPECT_EQ(answer_of(vl::link::device_http_exchange(flash))["success"], false);  // no image

    EXPECT_EQ(answer_of(vl::link::device_http_exchange(upload(sim.web_port(), image, sha))),
              json({{"success", true}}));
    EXPECT_TRUE(sim.wait_for_line("upgrade accepted version=1.5.0 bytes=100021 sha256=" + sha));
    EXPECT_EQ(answer_of(vl::link::device_http_exchange(flash))["success"], true);
    EXPECT_TRUE(sim.wait_for_line("flash keep_settings=true version=1.5.0"));

    // Down while it reboots, USB/IP included; then up with the new version.
    EXPECT_TRUE(sim.wait_for_line("reboot down 400"));
    // While rebooting, the web port gives no answer at all, not an error page, and a USB/IP
    // connect fails too.
    auto during = vl::link::device_http_exchange(get(sim.web_port(), "/cgi-bin/status.cgi"));
    EXPECT_FALSE(during.has_value());
    EXPECT_FALSE(device_lists(sim.usbip_port(), 1)[0].has_value());
    EXPECT_TRUE(sim.wait_for_line("reboot up version=1.5.0"));
    EXPECT_EQ(get_json(sim.web_port(), "/cgi-bin/upgrade.cgi"), json({{"version", "1.5.0"}}));
    EXPECT_TRUE(device_lists(sim.usbip_port(), 1)[0].has_value());
}

TEST(KelvoSim, CanDaemonsAnswerStatusAndConfigWithButtonsThatChange) {
    // Buttons change every 20 ms, so the polling loop below sees a change well within its limit.
    KelvoSimProcess sim({"--button-period-ms", "20"});
    json config = get_json(sim.can_port(2), "/api/config");
    ASSERT_TRUE(config["buttons"].is_array());
    EXPECT_EQ(config["buttons"][4]["mode"], "rotary");

    json first = get_json(sim.can_port(1), "/api/status");
    EXPECT_EQ(first["api_port"], 8080);
    EXPECT_EQ(first["num_buttons"], first["buttons"].size());
    EXPECT_EQ(first["button_leds"].size(), first["buttons"].size());
    bool changed = false;
    // Polls at most 100 times, 20 ms apart, about two seconds in all, until the button states
    // differ from the first snapshot.
    for (int i = 0; i < 100 && !changed; ++i) {
        std::this_thread::sleep_for(20ms);
        changed = get_json(sim.can_port(1), "/api/status")["buttons"] != first["buttons"];
    }
    EXPECT_TRUE(changed);
    EXPECT_EQ(get_json(sim.can_port(2), "/api/status")["api_port"], 8081);

    // With CAN daemon 2 down its HTTP port gives no answer; bringing it up restores answers on the
    // same port.
    EXPECT_EQ(sim.control("can 2 down"), "ok");
    EXPECT_FALSE(vl::link::device_http_exchange(get(sim.can_port(2), "/api/status")).has_value());
    EXPECT_EQ(sim.control("can 2 up"), "ok");
    EXPECT_TRUE(vl::link::device_http_exchange(get(sim.can_port(2), "/api/status")).has_value());
}

TEST(KelvoSim, UsbipServerAnswersTheDeviceListRepeatedlyAndObeysControl) {
    KelvoSimProcess sim;
    auto lists = device_lists(sim.usbip_port(), 3);
    ASSERT_EQ(lists.size(), 3u);
    for (const auto& list : lists) {
        ASSERT_TRUE(list.has_value()) << list.error();
        ASSERT_EQ(list->size(), 4u);
        EXPECT_EQ((*list)[0].busid, "1-1.1");
        // product_name joins the busid with the vendor and product ids as four hex digits each.
        EXPECT_EQ((*list)[0].product_name, "1-1.1 [0781:5567]");
        EXPECT_EQ((*list)[2].num_interfaces, 3);
        EXPECT_EQ((*list)[3].vendor_id, 0x1d50);
    }
    // Only the text up to the client's address is given, since the port after the colon differs
    // from run to run.
    EXPECT_TRUE(sim.wait_for_line("usbip devlist 4 devices to 127.0.0.1:"));

    // vendor_id given as the string abcd and product_id as the number 1 both print as four hex
    // digits, abcd and 0001, and the name X shows on the names page.
    EXPECT_EQ(sim.control(
                  R"(devices set [{"busid":"2-1","vendor_id":"abcd","product_id":1,"name":"X"}])"),
              "ok");
    auto changed = device_lists(sim.usbip_port(), 1);
    ASSERT_TRUE(changed[0].has_value()) << changed[0].error();
    ASSERT_EQ(changed[0]->size(), 1u);
    EXPECT_EQ((*changed[0])[0].product_name, "2-1 [abcd:0001]");
    EXPECT_EQ(get_json(sim.web_port(), "/cgi-bin/usbnames.cgi"),
              json::parse(R"([{"busid":"2-1","name":"X"}])"));

    EXPECT_EQ(sim.control("usbip down"), "ok");
    auto down = device_lists(sim.usbip_port(), 1);
    ASSERT_FALSE(down[0].has_value());
    // With USB/IP down the failure comes from connect in device_lists, not from the list exchange.
    EXPECT_TRUE(down[0].error().starts_with("connect: ")) << down[0].error();
    EXPECT_EQ(sim.control("usbip up"), "ok");
    EXPECT_TRUE(device_lists(sim.usbip_port(), 1)[0].has_value());

    EXPECT_EQ(sim.control("usbip silent"), "ok");
    // In silent mode nothing is answered; the shorter timeouts make the read give up sooner than
    // the 2 s defaults.
    auto silent = device_lists(sim.usbip_port(), 1, {1s, 300ms, 300ms, 300ms});
    EXPECT_EQ(silent[0], std::unexpected(std::string("Timed out reading response header")));
    EXPECT_EQ(sim.control("usbip up"), "ok");
    EXPECT_TRUE(device_lists(sim.usbip_port(), 1)[0].has_value());
    EXPECT_EQ(sim.control("no such command"), "error: unknown command");
}

TEST(KelvoSim, UsbipServerDropsItsKeptLinksWhenTakenDown) {
    KelvoSimProcess sim;
    // The control command runs between two requests on one open connection, so the second request
    // shows whether taking the server down also drops links it keeps.
    auto lists = vl::test::run_coro([](KelvoSimProcess& sim) -> asio::awaitable<DeviceLists> {
        asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
        socket.connect({asio::ip::make_address("127.0.0.1"), sim.usbip_port()});
        DeviceLists lists;
        lists.push_back(co_await vl::link::request_device_list(socket, {2s, 2s, 2s, 2s}));
        sim.control("usbip down");
        lists.push_back(co_await vl::link::request_device_list(socket, {2s, 2s, 2s, 2s}));
        co_return lists;
    }(sim));
    ASSERT_TRUE(lists[0].has_value());
    ASSERT_FALSE(lists[1].has_value());
    // Failed to marks an error from the exchange on the dropped link, unlike the connect: prefix
    // of a refused connection.
    EXPECT_TRUE(lists[1].error().starts_with("Failed to")) << lists[1].error();
}

TEST(KelvoSim, AnswersTheImportRequestOfAnAttachTool) {
    KelvoSimProcess sim;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), sim.usbip_port()});
    // An eight-byte header followed by the busid padded with NUL bytes to 32 bytes, written raw as
    // an attach tool would send it.
    std::vector<std::uint8_t> request = {0x01, 0x11, 0x80, 0x03, 0, 0, 0, 0};
    std::string busid = "1-1.2";
    busid.resize(32, '\0');
    request.insert(request.end(), busid.begin(), busid.end());
    asio::write(socket, asio::buffer(request));
    // Reads exactly an eight-byte header plus 312 bytes; the header must match the request's
    // except that its third byte is zero.
    std::vector<std::uint8_t> reply(8 + 312);
    asio::read(socket, asio::buffer(reply));
    EXPECT_EQ(std::vector<std::uint8_t>(reply.begin(), reply.begin() + 8),
              (std::vector<std::uint8_t>{0x01, 0x11, 0x00, 0x03, 0, 0, 0, 0}));
    // The busid field sits 256 bytes into the 312-byte body and must echo the imported device.
    EXPECT_EQ(vl::link::read_fixed_string({reply.data() + 8 + 256, 32}), "1-1.2");
    EXPECT_TRUE(sim.wait_for_line("usbip import 1-1.2 ok"));
}

TEST(KelvoSim, LoadsItsDeviceListFromAFile) {
    vl::test::TempDir dir;
    // The first entry gives vendor_id as decimal 4660, which is 0x1234, and product_id as the
    // string 0x5678; both print as 1234:5678.
    vl::test::write_file(dir / "devices.json",
                         R"([{"busid":"3-1","path":"/x/3-1","vendor_id":4660,"product_id":"0x5678",
                              "interfaces":[[3,1,1]]},
                             {"busid":"3-2","path":"","vendor_id":1,"product_id":2,"name":"Two"}])");
    KelvoSimProcess sim({"--devices", (dir / "devices.json").string()});
    auto lists = device_lists(sim.usbip_port(), 1);
    ASSERT_TRUE(lists[0].has_value()) << lists[0].error();
    ASSERT_EQ(lists[0]->size(), 2u);
    EXPECT_EQ((*lists[0])[0].product_name, "3-1 [1234:5678]");
    EXPECT_EQ((*lists[0])[0].num_interfaces, 1);
    // The second entry, with a name and an empty path, shows the generic USB Device prefix; its
    // name appears only on the names page.
    EXPECT_EQ((*lists[0])[1].product_name, "USB Device [0001:0002]");
    EXPECT_EQ(get_json(sim.web_port(), "/cgi-bin/usbnames.cgi"),
              json::parse(R"([{"busid":"3-2","name":"Two"}])"));
}

TEST(KelvoSim, TheExampleDeviceFileIsTheBuiltInList) {
    KelvoSimProcess builtin;
    // VL_SOURCE_DIR is joined to the path by string-literal concatenation, so the example file is
    // read from the source tree.
    KelvoSimProcess example({"--devices", VL_SOURCE_DIR "/tools/kelvo-sim/devices.example.json"});
    auto from_file = device_lists(example.usbip_port(), 1);
    auto built_in = device_lists(builtin.usbip_port(), 1);
    ASSERT_TRUE(from_file[0].has_value()) << from_file[0].error();
    ASSERT_TRUE(built_in[0].has_value()) << built_in[0].error();
    // Two simulators run side by side; the list and names page from the example file must equal
    // those of the built-in list.
    EXPECT_EQ(*from_file[0], *built_in[0]);
    EXPECT_EQ(get_json(example.web_port(), "/cgi-bin/usbnames.cgi"),
              get_json(builtin.web_port(), "/cgi-bin/usbnames.cgi"));
}
