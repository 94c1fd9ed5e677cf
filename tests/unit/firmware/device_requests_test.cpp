/*
 * Tests the firmware module's requests to the device. Pure parsers are checked first: the HTTP
 * body extractor and the JSON readers for the version and upgrade replies. Their error texts are
 * matched by substring. Real requests then go to a FakeKelvo on loopback or to a port nothing
 * listens on. Each failure text must name its step: connecting, reading or an invalid response.
 * Timing checks use a listener that cannot accept connections and a fake that answers only on the
 * third poll.
 */
#include "firmware/device_requests.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fake_kelvo.hpp"
#include "firmware/sha256.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using vl::firmware::DeviceTarget;
using vl::test::FakeKelvo;
using vl::test::KelvoReply;
using vl::test::KelvoRequest;

namespace {

DeviceTarget loopback(std::uint16_t port) {
    DeviceTarget target;
    target.host = "127.0.0.1";
    target.port = port;
    // Loopback connects end at once; an answer may come late on a loaded machine.
    target.get_connect_timeout = 300ms;
    target.get_receive_timeout = 5s;
    target.push_connect_timeout = 300ms;
    target.push_send_timeout = 5s;
    target.push_receive_timeout = 5s;
    return target;
}

}  // namespace

TEST(ExtractHttpBody, CutsAfterTheFirstEmptyLineAndTrims) {
    // When both "\r\n\r\n" and "\n\n" occur, the cut falls after "\r\n\r\n", as the third case
    // shows. The body is trimmed of Unicode white space such as NO-BREAK SPACE and IDEOGRAPHIC
    // SPACE, and inner spaces are kept. The status line is not checked, so a 404 still yields its
    // body.
    const std::pair<std::string, std::string> cases[] = {
        {"HTTP/1.0 200 OK\r\n\r\n", ""},
        {"HTTP/1.0 200 OK\nA: b\n\n body \n", "body"},
        {"HTTP/1.0 200 OK\n\nfirst\r\n\r\nsecond", "second"},
        {"HTTP/1.0 404 Not Found\r\n\r\n<html>x</html>", "<html>x</html>"},
        {"H\r\n\r\n\r\n \xc2\xa0 in  side \xe3\x80\x80\n", "in  side"},
    };
    for (const auto& [raw, body] : cases)
        EXPECT_EQ(vl::firmware::extract_http_body(raw).value(), body);
    // Without an empty line, nothing counts as the body and the response is refused.
    EXPECT_EQ(vl::firmware::extract_http_body("HTTP/1.0 200 OK\r\nno end").error(),
              "Invalid HTTP response");
}

TEST(DeviceInfo, VersionOnceAsAStringOtherMembersSkippedWhateverTheyHold) {
    struct Case {
        const char* text;
        const char* version;  // nullptr: refused
        const char* error;    // a part of the description when refused
    } cases[] = {
        {R"( {"build":{"a":1},"version":"1.4.1"} )", "1.4.1", nullptr},
        {R"(["1.4.2"])", "1.4.2", nullptr},
        {R"({"model":"a","version":"1.4.1","model":"b"})", "1.4.1", nullptr},
        {R"({"x":{"k":1,"k":2},"x":[1,[2]],"x":null,"version":"1","y":true,"y":0.5})", "1",
         nullptr},
        {R"({"version":"1","version":"2"})", nullptr, "duplicate field `version`"},
        {R"({"version":"1","other":0,"version":"1"})", nullptr, "duplicate field `version`"},
        {R"({"other":"1"})", nullptr, "missing field `version`"},
        {R"({"other":"1","other":"2"})", nullptr, "missing field `version`"},
        {R"({"version":142})", nullptr, "invalid type: integer `142`, expected a string"},
        {R"({"version":null})", nullptr, "invalid type: null, expected a string"},
        {R"({"version":{"v":"1"}})", nullptr, "invalid type: map, expected a string"},
        {"[]", nullptr, "invalid length 0, expected struct DeviceInfo with 1 element"},
        {R"(["1","2"])", nullptr, "invalid length 2, expected struct DeviceInfo with 1 element"},
        {"[1]", nullptr, "invalid type: integer `1`, expected a string"},
        {"\"1.0\"", nullptr, "invalid type: string \"1.0\", expected struct DeviceInfo"},
        {"3", nullptr, "expected struct DeviceInfo"},
        {"<html>error</html>", nullptr, "syntax error"},
        {R"({"version":"1"} x)", nullptr, "syntax error"},
    };
    for (const auto& c : cases) {
        auto info = vl::firmware::device_info_from_json(c.text);
        if (c.version) {
            ASSERT_TRUE(info.has_value()) << c.text << ": " << info.error();
            EXPECT_EQ(info->version, c.version) << c.text;
        } else {
            ASSERT_FALSE(info.has_value()) << c.text;
            EXPECT_NE(info.error().find(c.error), std::string::npos)
                << c.text << ": " << info.error();
        }
    }
}

TEST(UpgradeResponse, SuccessWithOptionalErrorAsObjectOrArray) {
    struct Case {
        const char* text;
        bool success;
        const char* error;
    } good[] = {
        {R"({"success":true})", true, ""},
        {R"({"error":"bad image","success":false,"x":[1]})", false, "bad image"},
        {R"({"x":1,"success":true,"x":{"y":null},"x":null})", true, ""},
        {R"([false])", false, ""},
        {R"([false,"e"])", false, "e"},
    };
    for (const auto& c : good) {
        auto response = vl::firmware::upgrade_response_from_json(c.text);
        ASSERT_TRUE(response.has_value()) << c.text;
        EXPECT_EQ(response->success, c.success);
        EXPECT_EQ(response->error, c.error);
    }
    const std::pair<const char*, const char*> bad[] = {
        {R"({"error":"x"})", "missing field `success`"},
        {R"({"success":"true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"success":false,"error":null})", "invalid type: null, expected a string"},
        {R"({"success":true,"success":true})", "duplicate field `success`"},
        {R"({"error":"a","success":false,"error":"a"})", "duplicate field `error`"},
        {"[]", "invalid length 0, expected struct UpgradeResponse"},
        {R"([true,"a","b"])", "invalid length 3, expected struct UpgradeResponse"},
        {"[1]", "invalid type: integer `1`, expected a boolean"},
        {"not json", "syntax error"},
    };
    for (const auto& [text, error] : bad) {
        auto response = vl::firmware::upgrade_response_from_json(text);
        ASSERT_FALSE(response.has_value()) << text;
        EXPECT_NE(response.error().find(error), std::string::npos)
            << text << ": " << response.error();
    }
}

TEST(DeviceHttpGet, SendsTheExactRequestAndAnswersTheTrimmedBody) {
    FakeKelvo kelvo;
    // The reply's body begins with a CRLF and spaces and ends with a newline, all of which
    // trimming removes.
    kelvo.on("GET /cgi-bin/upgrade.cgi", "\r\n  {\"version\":\"1.4.1\"}\n");
    auto target = loopback(kelvo.port());
    EXPECT_EQ(vl::firmware::device_http_get("/cgi-bin/upgrade.cgi", target).value(),
              "{\"version\":\"1.4.1\"}");
    EXPECT_EQ(vl::firmware::read_device_version(target), "1.4.1");
    auto requests = kelvo.requests();
    // Two requests are expected: the explicit GET and the one read_device_version makes.
    ASSERT_EQ(requests.size(), 2u);
    // head omits the blank line that ends the request, so it is appended before the comparison.
    EXPECT_EQ(requests[0].head + "\r\n\r\n",
              "GET /cgi-bin/upgrade.cgi HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    // With the Kelvo's own address the version query is 75 bytes.
    EXPECT_EQ(std::string("GET /cgi-bin/upgrade.cgi HTTP/1.0\r\nHost: 192.168.8.1\r\nConnection: "
                          "close\r\n\r\n")
                  .size(),
              75u);
}

TEST(DeviceHttpGet, FailuresNameTheirStep) {
    FakeKelvo kelvo;
    kelvo.on("GET /hang", [](const KelvoRequest&) {
        return KelvoReply{"HTTP/1.0 200 OK\r\n\r\nx", true};
    });
    kelvo.on("GET /latin1",
             [](const KelvoRequest&) { return KelvoReply{"HTTP/1.0 200 OK\r\n\r\n\xe9"}; });
    kelvo.on("GET /nohead", [](const KelvoRequest&) { return KelvoReply{"just text"}; });
    auto target = loopback(kelvo.port());
    struct Case {
        std::string path;
        std::string error;  // a prefix when it ends with ": "
    } cases[] = {
        {"/hang", "Read failed: "},
        {"/latin1", "Read failed: stream did not contain valid UTF-8"},
        {"/nohead", "Invalid HTTP response"},
    };
    for (const auto& c : cases) {
        auto body = vl::firmware::device_http_get(c.path, target);
        ASSERT_FALSE(body.has_value()) << c.path;
        if (c.error.ends_with(": "))
            EXPECT_TRUE(body.error().starts_with(c.error)) << body.error();
        else
            EXPECT_EQ(body.error(), c.error);
    }
    // The free port is taken just before its use: held through the hang above, another test
    // could have been given it.
    auto refused = vl::firmware::device_http_get("/x", loopback(vl::test::unused_port()));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("Connection failed: ")) << refused.error();
    auto bad = target;
    // The host must be a numeric IPv4 address: a name and an IPv6 literal are both refused before
    // any connection is made.
    bad.host = "kelvo.local";
    EXPECT_TRUE(vl::firmware::device_http_get("/", bad).error().starts_with("Invalid address: "));
    bad.host = "::1";
    EXPECT_TRUE(vl::firmware::device_http_get("/", bad).error().starts_with("Invalid address: "));
    // read_device_version turns any failure into nullopt rather than an error text.
    EXPECT_EQ(vl::firmware::read_device_version(loopback(vl::test::unused_port())), std::nullopt);
}

TEST(DeviceHttpGet, ConnectTimeOutIsConnectionTimedOut) {
    // A listener whose accept queue is full drops further handshakes: the attempt hangs.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A backlog of 0 together with the three connects below fills the accept queue. The 50 ms
    // pause lets those handshakes settle before the timed attempt.
    ASSERT_EQ(::listen(listener, 0), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(fd);
    }
    ::usleep(50000);
    auto target = loopback(ntohs(address.sin_port));
    target.get_connect_timeout = 200ms;
    auto started = std::chrono::steady_clock::now();
    auto body = vl::firmware::device_http_get("/", target);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error(), "Connection failed: connection timed out");
    // 190 ms rather than the full 200 ms leaves slack for clock granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 190ms);
    for (int fd : fillers)
        ::close(fd);
    ::close(listener);
}

TEST(RequestFlash, ConnectionFailureIsTheOnlyFailure) {
    // With nothing listening on the port, the connect is refused, and the error text must start
    // with the connection step.
    auto flashed = vl::firmware::request_flash(true, loopback(vl::test::unused_port()));
    ASSERT_FALSE(flashed.has_value());
    EXPECT_TRUE(flashed.error().starts_with("Connection failed: ")) << flashed.error();
}

TEST(WaitForReboot, TheFirstAnswerEndsTheWait) {
    FakeKelvo kelvo;
    int polls = 0;
    kelvo.on("GET /cgi-bin/status.cgi", [&](const KelvoRequest&) {
        // The first two polls get a reply with no head, which counts as no answer; the third gets
        // a valid HTTP reply and ends the wait.
        return ++polls < 3 ? KelvoReply{"garbage without head"} : KelvoReply{FakeKelvo::http("")};
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(
        vl::firmware::wait_for_reboot(loopback(kelvo.port()), {100ms, 10ms, 5}).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 130ms);
    // Exactly three polls show that the wait stopped at the first valid answer.
    EXPECT_EQ(polls, 3);
    // With nothing listening, every poll fails, and the wait ends with the error shown.
    auto failed = vl::firmware::wait_for_reboot(loopback(vl::test::unused_port()), {0ms, 1ms, 3});
    EXPECT_EQ(failed.error(), "Device did not respond within 3 minutes");
}
