/*
 * Checks the plain HTTP/1.0 client used to talk to the device. It covers how format_device_request
 * lays out a request, and how device_http_exchange connects, sends, reads to end of stream or a
 * byte cap, decodes and cuts out the body. It also pins which error text each failure yields. Most
 * tests run a real exchange against a loopback ScriptedServer that replies with a fixed text and
 * records each request it received. Other listeners accept without answering or reading, to drive
 * the connect and send time-outs. The last test pins the ready-made requests, time-outs and answer
 * handling that the service builders derive from a WebTarget.
 */
#include "link/kelvo_web.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "http_peers.hpp"
#include "waiting.hpp"

using namespace std::chrono_literals;
using vl::link::BodyRule;
using vl::link::Decoding;
using vl::link::device_http_exchange;
using vl::link::DeviceRequest;
using vl::test::ConnectionEnd;
using vl::test::ScriptedServer;

namespace {

// Builds a GET to the loopback peer with 2 s for each phase, so a test that misbehaves fails
// within seconds. Tests that exercise a time-out shorten just the phase they need.
DeviceRequest loopback_get(std::uint16_t port, std::string path = "/cgi-bin/status.cgi") {
    DeviceRequest request;
    request.host = "127.0.0.1";
    request.port = port;
    request.path = std::move(path);
    request.connect_timeout = 2s;
    request.send_timeout = 2s;
    request.receive_timeout = 2s;
    return request;
}

// Runs one exchange against a fresh server that sends the given text, so a case can vary only the
// decoding and the body rule.
std::expected<std::string, std::string> exchange_with(std::string response,
                                                      Decoding decoding = Decoding::Strict,
                                                      BodyRule rule = BodyRule::Standard) {
    ScriptedServer server(std::move(response));
    auto request = loopback_get(server.port());
    request.decoding = decoding;
    request.body_rule = rule;
    return device_http_exchange(request);
}

}  // namespace

// With only the path set, the defaults give GET, HTTP/1.0, the default device host and Connection:
// close. The 74 bytes trace as 34 for the request line, 19 for the Host line, 19 for the
// Connection line and 2 for the empty line that ends the head.
TEST(DeviceHttpRequest, StatusPageRequestIsTheFixed74Bytes) {
    DeviceRequest request;
    request.path = "/cgi-bin/status.cgi";
    std::string text = vl::link::format_device_request(request);
    EXPECT_EQ(text,
              "GET /cgi-bin/status.cgi HTTP/1.0\r\nHost: 192.168.8.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(text.size(), 74u);
}

// Extra headers go between Host and Connection in the order given, and the body follows the empty
// line unchanged. The formatter does not add Content-Length: the caller supplies it, and 18 is the
// length of keep_settings=true.
TEST(DeviceHttpRequest, SendsHeadHeadersInOrderAndBodyByteForByte) {
    ScriptedServer server("HTTP/1.0 200 OK\r\n\r\nok");
    auto request = loopback_get(server.port(), "/cgi-bin/flash.cgi");
    request.method = "POST";
    request.extra_headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                             {"Content-Length", "18"},
                             {"Referer", "http://192.168.8.1/"}};
    request.body = "keep_settings=true";
    ASSERT_EQ(device_http_exchange(request), "ok");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0],
              "POST /cgi-bin/flash.cgi HTTP/1.0\r\nHost: 127.0.0.1\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 18\r\n"
              "Referer: http://192.168.8.1/\r\nConnection: close\r\n\r\nkeep_settings=true");

    // With connection_close off the Connection line disappears. The same server takes this second
    // connection and records it as the second request.
    request.connection_close = false;
    request.extra_headers.clear();
    request.body.clear();
    request.method = "GET";
    request.path = "/cgi-bin/usbnames.cgi";
    ASSERT_TRUE(device_http_exchange(request).has_value());
    EXPECT_EQ(server.requests()[1],
              "GET /cgi-bin/usbnames.cgi HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
}

// The standard rule looks for a CRLF pair first and falls back to an LF pair only when there is
// none, then trims white space, including the no-break space, from both ends. Headers are not
// interpreted, so Content-Length and chunked framing are ignored and the raw rest of the stream is
// returned. A response with no empty line at all, including a wholly empty one, is an Invalid HTTP
// response error.
TEST(DeviceHttpBody, StandardRuleCutsAtTheFirstEmptyLineAndTrims) {
    struct Case {
        const char* name;
        std::string response;
        std::expected<std::string, std::string> body;
    };
    const std::string nbsp = "\xC2\xA0";
    const Case cases[] = {
        {"empty line only", "HTTP/1.0 200 OK\r\n\r\n", ""},
        {"LF-only head", "HTTP/1.0 200 OK\nServer: k\n\n{\"a\":1}\n", "{\"a\":1}"},
        {"CRLF wins over an earlier LF pair", "HTTP/1.0 200 OK\n\nfirst\r\n\r\nsecond", "second"},
        {"no empty line", "HTTP/1.0 200 OK\r\nServer: k\r\n",
         std::unexpected(std::string("Invalid HTTP response"))},
        {"nothing at all", "", std::unexpected(std::string("Invalid HTTP response"))},
        {"white space around, kept inside",
         "HTTP/1.0 200 OK\r\n\r\n\r\n \t" + nbsp + "a  b\r\n c" + nbsp + "\n\n", "a  b\r\n c"},
        {"404 with HTML", "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n<h1>404</h1>\n",
         "<h1>404</h1>"},
        {"chunked body kept with its chunk lines",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
         "2\r\nhi\r\n0"},
        {"Content-Length ignored", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nlonger", "longer"},
    };
    // Example for the white space case: after the first CRLF pair come CRLF, space, tab, nbsp,
    // then a, two spaces, b, CRLF, space, c, nbsp, LF, LF. Trimming both ends leaves a  b CRLF
    // space c, with the inner spaces and line break intact.
    for (const auto& c : cases)
        EXPECT_EQ(exchange_with(c.response), c.body) << c.name;
}

// extract_body works on text directly and returns nullopt rather than an error when it finds no
// end of head.
TEST(DeviceHttpBody, CrlfOnlyRuleIgnoresLfPairsAndKeepsWhiteSpace) {
    using vl::link::extract_body;
    EXPECT_EQ(extract_body("H\r\n\r\n [] \n", BodyRule::CrlfOnly), " [] \n");
    // Under CrlfOnly an LF pair never ends the head, so this text has no body at all.
    EXPECT_EQ(extract_body("H\n\n[]", BodyRule::CrlfOnly), std::nullopt);
    // The earlier LF pair is skipped and the body starts after the CRLF pair. Its surrounding
    // spaces stay because this rule does not trim.
    EXPECT_EQ(extract_body("H\n\n x \r\n\r\n y ", BodyRule::CrlfOnly), " y ");
    // Through a real exchange the body's leading and trailing LF survive, which the standard rule
    // would trim away.
    EXPECT_EQ(exchange_with("HTTP/1.0 200 OK\r\n\r\n\n[]\n", Decoding::Lossy, BodyRule::CrlfOnly),
              "\n[]\n");
}

TEST(DeviceHttpRead, ReadsUpToTheCapAndTakesTheBodyFromTheCutText) {
    const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
    // The head is 19 bytes, so 65516 a's and a closing z make exactly 65536 bytes. Reading stops
    // at the default cap of 65536, and the z is the last byte kept, in a 65517-byte body.
    std::string exact = head + std::string(65536 - head.size() - 1, 'a') + "z";
    ASSERT_EQ(exact.size(), 65536u);
    auto whole = exchange_with(exact);
    ASSERT_TRUE(whole.has_value()) << whole.error();
    EXPECT_EQ(whole->size(), 65536 - head.size());
    EXPECT_EQ(whole->back(), 'z');

    // Here 65517 b's fill the cap exactly, so TAIL and the 9000 c's are never read. The read still
    // succeeds, and the body comes from the first 65536 bytes only.
    std::string longer =
        head + std::string(65536 - head.size(), 'b') + "TAIL" + std::string(9000, 'c');
    auto cut = exchange_with(longer);
    ASSERT_TRUE(cut.has_value()) << cut.error();
    EXPECT_EQ(*cut, std::string(65536 - head.size(), 'b'));
}

TEST(DeviceHttpRead, AnyCapIsHonouredToTheByte) {
    const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
    ScriptedServer server(head + std::string(30000, 'd'));
    auto request = loopback_get(server.port());
    request.cap = 20000;
    auto answer = device_http_exchange(request);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // With cap 20000, only 20000 of the 30019 bytes sent are read, and the 19-byte head leaves a
    // body of 19981.
    EXPECT_EQ(answer->size(), 20000 - head.size());
}

// The 19 head bytes and 65516 x's reach 65535, so the cap takes the first byte of the two-byte
// character and drops the second. Strict decoding fails the whole read. Lossy decoding replaces
// the stray byte, so the body ends with an x and the replacement, four bytes in all.
TEST(DeviceHttpRead, StrictDecodingRejectsACutOrInvalidCharacterLossyReplacesIt) {
    const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
    // The cap falls between the two bytes of U+00E9.
    std::string split = head + std::string(65535 - head.size(), 'x') + "\xC3\xA9" + "more";
    EXPECT_EQ(exchange_with(split),
              std::unexpected(std::string("Read failed: stream did not contain valid UTF-8")));
    auto lossy = exchange_with(split, Decoding::Lossy);
    ASSERT_TRUE(lossy.has_value());
    EXPECT_EQ(lossy->substr(lossy->size() - 4), "x\xEF\xBF\xBD");

    // A byte that can never start valid UTF-8 fails strict decoding wherever it sits, not only at
    // the cap. Lossy decoding replaces it in place and keeps the text on both sides.
    std::string invalid = head +
                          "ok\xFF"
                          "ok";
    EXPECT_EQ(exchange_with(invalid),
              std::unexpected(std::string("Read failed: stream did not contain valid UTF-8")));
    EXPECT_EQ(exchange_with(invalid, Decoding::Lossy), "ok\xEF\xBF\xBDok");
}

// The whole answer arrives, but the peer never closes and the exchange reads until end of stream.
// The receive time-out therefore turns a complete reply into a read failure.
TEST(DeviceHttpRead, APeerThatKeepsTheConnectionOpenFailsAtTheReceiveTimeOut) {
    ScriptedServer server("HTTP/1.0 200 OK\r\n\r\n{\"ssid\":\"x\"}", ConnectionEnd::KeepOpen);
    auto request = loopback_get(server.port());
    request.receive_timeout = 200ms;
    auto started = std::chrono::steady_clock::now();
    auto answer = device_http_exchange(request);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Read failed: Connection timed out (os error 110)");
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 10s) << "the peer never closes: only the time-out ends the read";
}

// A reset that follows the answer still fails the exchange: the read error wins over the bytes
// already received.
TEST(DeviceHttpRead, AResetAfterTheAnswerFailsTheRead) {
    ScriptedServer server("HTTP/1.0 200 OK\r\n\r\n{}", ConnectionEnd::Reset);
    auto answer = device_http_exchange(loopback_get(server.port()));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Read failed: Connection reset by peer (os error 104)");
}

// A port with no listener is refused at once, and the error carries the system's text.
TEST(DeviceHttpConnect, RefusedAndUnansweredConnectsFail) {
    auto refused = device_http_exchange(loopback_get(vl::test::unused_loopback_port()));
    EXPECT_EQ(refused,
              std::unexpected(std::string("Connection failed: Connection refused (os error 111)")));

    // A listener whose backlog is full leaves the connect unanswered, and the connect time-out
    // ends it. Its message has no system error code, unlike the refused case.
    vl::test::FullBacklogListener silent;
    auto request = loopback_get(silent.port());
    request.connect_timeout = 300ms;
    auto started = std::chrono::steady_clock::now();
    auto timed_out = device_http_exchange(request);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(timed_out, std::unexpected(std::string("Connection failed: connection timed out")));
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 10s) << "unanswered, the system's own connect time-out is minutes";
}

// Host names, incomplete or out-of-range IPv4 addresses, bare or unclosed IPv6, the empty string,
// a leading space and an embedded port all get one address error, so no connect is tried.
TEST(DeviceHttpConnect, OnlyNumericAddressesAreAccepted) {
    for (const char* host : {"localhost", "192.168.8", "192.168.8.256", "::1", "[::1", "",
                             " 127.0.0.1", "127.0.0.1:80"}) {
        auto request = loopback_get(80);
        request.host = host;
        auto answer = device_http_exchange(request);
        ASSERT_FALSE(answer.has_value()) << host;
        EXPECT_EQ(answer.error(), "Invalid address: invalid socket address syntax") << host;
    }
    // A bracketed IPv6 loopback parses and is simply refused.
    auto request = loopback_get(vl::test::unused_loopback_port());
    request.host = "[::1]";
    auto answer = device_http_exchange(request);
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().starts_with("Connection failed: ")) << answer.error();
}

TEST(DeviceHttpSend, AStalledPeerFailsTheSendAtTheSendTimeOut) {
    // Connections complete but nobody accepts or reads them: once the kernel's buffers are
    // full the send stalls.
    vl::test::IdleListener stalled;
    auto request = loopback_get(stalled.port());
    request.method = "POST";
    // 64 << 20 is 67108864 bytes, enough for the kernel's buffers to fill so that the send stalls.
    request.body.assign(64 << 20, 'f');
    request.send_timeout = 200ms;
    auto answer = device_http_exchange(request);
    // In the default form, head and body share one error prefix.
    EXPECT_EQ(answer,
              std::unexpected(std::string("Write failed: Connection timed out (os error 110)")));

    // The upload's form: head and body by two sends, each with its own text.
    request.variant.write_error = "Write headers failed: ";
    request.variant.body_write_error = "Write firmware data failed: ";
    request.variant.send_timeout_first = true;
    // The failure carries the body's prefix, so the head's send went through and the body's send
    // was the one that stalled.
    answer = device_http_exchange(request);
    EXPECT_EQ(answer, std::unexpected(std::string(
                          "Write firmware data failed: Connection timed out (os error 110)")));
}

TEST(DeviceHttpVariant, AnIgnoredAnswerNeverFailsTheRequest) {
    // With ignore_answer set, the exchange returns an empty string whatever the peer sends and
    // however it ends the connection. Here the reply has no end of head, and one peer never closes
    // while the receive time-out is only 100 ms.
    for (auto end : {ConnectionEnd::KeepOpen, ConnectionEnd::Reset, ConnectionEnd::Close}) {
        ScriptedServer server("no head end ÿ", end);
        auto request = loopback_get(server.port());
        request.receive_timeout = 100ms;
        request.variant.ignore_answer = true;
        EXPECT_EQ(device_http_exchange(request), "");
        // The request is done before the server's thread has counted the connection.
        vl::test::until([&] { return server.connections() >= 1; });
        // The count stays at one, so each exchange opened a single connection.
        EXPECT_EQ(server.connections(), 1);
    }
    // Ignoring the answer does not cover the connect: a refused connection still fails.
    auto request = loopback_get(vl::test::unused_loopback_port());
    request.variant.ignore_answer = true;
    EXPECT_FALSE(device_http_exchange(request).has_value());
}

TEST(KelvoWebServices, EachServiceFixesItsRequestItsTimeOutsAndHowItsAnswerIsRead) {
    using vl::link::WebTarget;
    // The checks below read this target as port 8000, with a 4 s connect, 5 s send and 6 s receive
    // time-out. no_send differs only in having no send time-out.
    const WebTarget target{"10.0.0.2", 8000, 4s, 5s, 6s};
    const WebTarget no_send{"10.0.0.2", 8000, 4s, std::nullopt, 6s};
    const std::string close = "Connection: close\r\n\r\n";
    const std::string post_head = "HTTP/1.0\r\nHost: 10.0.0.2\r\nContent-Type: ";
    struct Case {
        const char* name;
        DeviceRequest request;
        std::string text;
    };
    // The upload body holds a NUL byte, so it is built with an explicit length of 4. The
    // Content-Length header and the bytes after the head match that length, and the hash argument
    // becomes the X-Firmware-SHA256 value. Each POST's Referer is built from the target's host.
    const Case cases[] = {
        {"status page", vl::link::status_page_request(target),
         "GET /cgi-bin/status.cgi HTTP/1.0\r\nHost: 10.0.0.2\r\n" + close},
        {"CAN endpoint", vl::link::can_endpoint_request(target, "bitrate?a=1&b=2"),
         "GET /api/bitrate?a=1&b=2 HTTP/1.0\r\nHost: 10.0.0.2\r\n" + close},
        {"version", vl::link::version_request(no_send),
         "GET /cgi-bin/upgrade.cgi HTTP/1.0\r\nHost: 10.0.0.2\r\n" + close},
        {"upload", vl::link::upload_request(target, std::string("IM\0G", 4), "abc"),
         "POST /cgi-bin/upgrade.cgi " + post_head +
             "application/octet-stream\r\nContent-Length: 4\r\nX-Firmware-SHA256: abc\r\n"
             "Referer: http://10.0.0.2/\r\n" +
             close + std::string("IM\0G", 4)},
        {"flash, settings kept", vl::link::flash_request(target, true),
         "POST /cgi-bin/flash.cgi " + post_head +
             "application/x-www-form-urlencoded\r\nContent-Length: 18\r\n"
             "Referer: http://10.0.0.2/\r\n" +
             close + "keep_settings=true"},
        {"flash, settings dropped", vl::link::flash_request(target, false),
         "POST /cgi-bin/flash.cgi " + post_head +
             "application/x-www-form-urlencoded\r\nContent-Length: 19\r\n"
             "Referer: http://10.0.0.2/\r\n" +
             close + "keep_settings=false"},
    };
    // Every service keeps the target's port and its connect and receive time-outs. Each also keeps
    // the default 65536-byte cap, strict decoding and the standard body rule.
    for (const auto& c : cases) {
        EXPECT_EQ(vl::link::format_device_request(c.request), c.text) << c.name;
        EXPECT_EQ(c.request.port, 8000) << c.name;
        EXPECT_EQ(c.request.connect_timeout, 4s) << c.name;
        EXPECT_EQ(c.request.receive_timeout, 6s) << c.name;
        EXPECT_EQ(c.request.cap, 65536u) << c.name;
        EXPECT_EQ(c.request.decoding, Decoding::Strict) << c.name;
        EXPECT_EQ(c.request.body_rule, BodyRule::Standard) << c.name;
    }
    // The send time-out is copied from the target, so the version request built from no_send has
    // none.
    EXPECT_EQ(cases[2].request.send_timeout, std::nullopt);
    EXPECT_EQ(cases[0].request.send_timeout, 5s);

    // Only the upload splits head and body into two sends, with separate write prefixes and a read
    // prefix of its own. The two flash requests ignore the answer and use a single write prefix.
    const auto& upload = cases[3].request.variant;
    EXPECT_EQ(upload.write_error, "Write headers failed: ");
    EXPECT_EQ(upload.body_write_error, "Write firmware data failed: ");
    EXPECT_EQ(upload.read_error, "Read response failed: ");
    EXPECT_TRUE(upload.send_timeout_first);
    EXPECT_FALSE(upload.ignore_answer);
    for (const auto* flash : {&cases[4].request.variant, &cases[5].request.variant}) {
        EXPECT_TRUE(flash->ignore_answer);
        EXPECT_EQ(flash->write_error, "Write failed: ");
        EXPECT_EQ(flash->body_write_error, std::nullopt);
        EXPECT_FALSE(flash->send_timeout_first);
    }

    // The device-name lookup takes a host name and a DeviceNameRequest instead of a WebTarget. It
    // omits Connection: close, uses port 80 with 2 s, 3 s and 3 s time-outs, and reads its answer
    // with lossy decoding and the CrlfOnly rule.
    vl::link::DeviceNameRequest names;
    auto lookup = vl::link::device_names_request("kelvo.lan", names);
    EXPECT_EQ(vl::link::format_device_request(lookup),
              "GET /cgi-bin/usbnames.cgi HTTP/1.0\r\nHost: kelvo.lan\r\n\r\n");
    EXPECT_EQ(lookup.port, 80);
    EXPECT_EQ(lookup.connect_timeout, 2s);
    EXPECT_EQ(lookup.send_timeout, 3s);
    EXPECT_EQ(lookup.receive_timeout, 3s);
    EXPECT_EQ(lookup.decoding, Decoding::Lossy);
    EXPECT_EQ(lookup.body_rule, BodyRule::CrlfOnly);
}
