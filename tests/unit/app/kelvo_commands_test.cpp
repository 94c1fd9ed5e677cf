/*
 * Tests the Kelvo command functions: the fixed request texts, the status-page fetch and the CAN
 * API fetch. Request texts are checked by building them with status_page_request and
 * can_endpoint_request and formatting them. Fetches run against ScriptedServer peers on loopback
 * ports through run_coro and the default blocking pool. A successful answer is the body wrapped as
 * a JSON string, which unquoted parses back. A failure is the error text of either the exchange or
 * the input checks, and the tests show those checks run before any connection is opened.
 */
#include "app/kelvo_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "common/json.hpp"
#include "http_peers.hpp"
#include "link/kelvo_web.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using vl::app::fetch_can_api;
using vl::app::fetch_kelvo_status;
using vl::app::KelvoAddress;
using vl::test::run_coro;
using vl::test::ScriptedServer;

namespace {

KelvoAddress loopback(std::uint16_t web, std::uint16_t can0 = 1, std::uint16_t can1 = 1) {
    KelvoAddress address;
    address.host = "127.0.0.1";
    address.web_port = web;
    address.can_ports = {can0, can1};
    address.timeout = 2s;
    return address;
}

vl::runtime::BlockingPool& pool() {
    return vl::runtime::default_blocking_pool();
}

// The command's answer is a JSON string holding the body.
std::string unquoted(const std::expected<std::string, std::string>& answer) {
    // On a failed command this records the error text and returns an empty string, so the caller's
    // comparison fails too.
    EXPECT_TRUE(answer.has_value()) << answer.error();
    if (!answer) return {};
    // The parse is strict: anything other than a JSON string fails the expectation and yields an
    // empty string.
    auto value = vl::common::parse_json_strict(*answer);
    EXPECT_TRUE(value && value->is_string()) << *answer;
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

TEST(KelvoRequests, AreTheFixedTextsOfTheKelvo) {
    using vl::link::format_device_request;
    EXPECT_EQ(format_device_request(vl::app::status_page_request()),
              "GET /cgi-bin/status.cgi HTTP/1.0\r\nHost: 192.168.8.1\r\nConnection: close\r\n\r\n");
    // can_endpoint_request puts "/api/" before the endpoint and keeps the given port as it is.
    auto can = vl::app::can_endpoint_request("status", 8081);
    EXPECT_EQ(can.host, "192.168.8.1");
    EXPECT_EQ(can.port, 8081);
    EXPECT_EQ(format_device_request(can),
              "GET /api/status HTTP/1.0\r\nHost: 192.168.8.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(vl::app::can_endpoint_request("config", 8080).port, 8080);
    // Both kinds of request share the same limits: 3 s for connect, send and receive, a 65536-byte
    // cap, strict decoding, the standard body rule, and no extra headers or body.
    for (const auto& request : {vl::app::status_page_request(), can}) {
        EXPECT_EQ(request.connect_timeout, 3s);
        EXPECT_EQ(request.send_timeout, 3s);
        EXPECT_EQ(request.receive_timeout, 3s);
        EXPECT_EQ(request.cap, 65536u);
        EXPECT_EQ(request.decoding, vl::link::Decoding::Strict);
        EXPECT_EQ(request.body_rule, vl::link::BodyRule::Standard);
        EXPECT_TRUE(request.extra_headers.empty());
        EXPECT_TRUE(request.body.empty());
    }
}

TEST(FetchKelvoStatus, AnswersTheTrimmedBodyAsAJsonString) {
    // The report holds escaped quotes, a non-ASCII character and an escaped newline, so the
    // answer's JSON quoting is tried on each.
    const std::string report = "{\"ssid\":\"Kelvo-\\\"A\\\"\",\"clients\":2,\"note\":\"é\\n\"}";
    // The newline after the body is trimmed away, as the comparison with the bare report shows.
    ScriptedServer kelvo("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n" + report +
                         "\n");
    auto answer = run_coro(fetch_kelvo_status(loopback(kelvo.port()), pool()));
    EXPECT_EQ(unquoted(answer), report);
    // The raw answer is the report quoted once more: each backslash and each quote gains one more
    // backslash.
    EXPECT_EQ(*answer, R"("{\"ssid\":\"Kelvo-\\\"A\\\"\",\"clients\":2,\"note\":\"é\\n\"}")");
    ASSERT_EQ(kelvo.requests().size(), 1u);
    EXPECT_EQ(kelvo.requests()[0],
              "GET /cgi-bin/status.cgi HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");

    // A 404 still answers with its body; the status code alone does not make the fetch fail.
    ScriptedServer missing("HTTP/1.0 404 Not Found\r\n\r\n<html><body>Not Found</body></html>");
    EXPECT_EQ(unquoted(run_coro(fetch_kelvo_status(loopback(missing.port()), pool()))),
              "<html><body>Not Found</body></html>");
}

TEST(FetchKelvoStatus, PassesTheExchangeErrorsOnUnchanged) {
    // Nothing listens on this port, so the connect is refused and that error text is passed on
    // word for word.
    auto refused = run_coro(fetch_kelvo_status(loopback(vl::test::unused_loopback_port()), pool()));
    EXPECT_EQ(refused,
              std::unexpected(std::string("Connection failed: Connection refused (os error 111)")));

    // The reply's headers never end, so the exchange fails as an invalid response.
    ScriptedServer broken("HTTP/1.0 200 OK\r\n");
    EXPECT_EQ(run_coro(fetch_kelvo_status(loopback(broken.port()), pool())),
              std::unexpected(std::string("Invalid HTTP response")));

    // No Wi-Fi link: the connect gets no answer and gives up after the time-out.
    vl::test::FullBacklogListener silent;
    auto address = loopback(silent.port());
    // With the time-out lowered to 300 ms, the 10 s bound below only shows that the fetch honoured
    // it.
    address.timeout = 300ms;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_coro(fetch_kelvo_status(address, pool())),
              std::unexpected(std::string("Connection failed: connection timed out")));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(FetchCanApi, ChoosesTheDaemonByPortAndSendsTheEndpointUnchanged) {
    ScriptedServer first("HTTP/1.0 200 OK\r\n\r\n{\"api_port\":8080}\n");
    ScriptedServer second("HTTP/1.0 200 OK\r\n\r\n{\"api_port\":8081}\n");
    // Web port 1 is never used here; first and second are the daemons on the two CAN ports, and
    // each replies with its own api_port so the body shows which one was reached.
    auto address = loopback(1, first.port(), second.port());

    // With no port given, the fetch goes to the first daemon, the same one that naming 8080
    // reaches; 8081 picks the second.
    EXPECT_EQ(unquoted(run_coro(fetch_can_api("status", std::nullopt, address, pool()))),
              "{\"api_port\":8080}");
    EXPECT_EQ(unquoted(run_coro(fetch_can_api("status", 8080, address, pool()))),
              "{\"api_port\":8080}");
    // The query string goes out unchanged, as the second daemon's recorded request shows.
    EXPECT_EQ(unquoted(run_coro(fetch_can_api("config?a=1&b=2", 8081, address, pool()))),
              "{\"api_port\":8081}");
    ASSERT_EQ(first.requests().size(), 2u);
    EXPECT_EQ(first.requests()[0],
              "GET /api/status HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(second.requests().size(), 1u);
    EXPECT_EQ(second.requests()[0],
              "GET /api/config?a=1&b=2 HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

TEST(FetchCanApi, RefusesBadEndpointsThenBadPortsBeforeSendingAnything) {
    ScriptedServer first("HTTP/1.0 200 OK\r\n\r\n{}");
    ScriptedServer second("HTTP/1.0 200 OK\r\n\r\n{}");
    auto address = loopback(1, first.port(), second.port());
    const std::string invalid_endpoint = "Invalid endpoint";
    const std::string invalid_port = "Invalid port (must be 8080-8081)";
    // The helper's text is the same one the fetch answers for a bad port.
    EXPECT_EQ(vl::app::invalid_port_error(), invalid_port);

    struct Case {
        std::string endpoint;
        std::optional<std::uint16_t> port;
        std::string error;
    };
    // Refused endpoints are: empty, 129 characters (one more than the 128 accepted below), dot
    // segments, any dot, a space, a percent sign, CR or LF, non-ASCII bytes and '#'. "sta..tus"
    // with port 9090 answers the endpoint error, so the endpoint is checked first. Ports 80, 9090
    // and 0 lie outside 8080–8081.
    const Case cases[] = {
        {"", std::nullopt, invalid_endpoint},
        {std::string(129, 'a'), std::nullopt, invalid_endpoint},
        {"../status", std::nullopt, invalid_endpoint},
        {"status.json", std::nullopt, invalid_endpoint},
        {"sta tus", std::nullopt, invalid_endpoint},
        {"status%20", std::nullopt, invalid_endpoint},
        {"status\nX-Injected: 1", std::nullopt, invalid_endpoint},
        {"status\r", std::nullopt, invalid_endpoint},
        {"st\xC3\xA4tus", std::nullopt, invalid_endpoint},
        {"status#x", std::nullopt, invalid_endpoint},
        {"sta..tus", 9090, invalid_endpoint},
        {"status", 80, invalid_port},
        {"status", 9090, invalid_port},
        {"status", 0, invalid_port},
    };
    for (const auto& c : cases) {
        auto answer = run_coro(fetch_can_api(c.endpoint, c.port, address, pool()));
        EXPECT_EQ(answer, std::unexpected(c.error)) << c.endpoint;
    }
    // No refused case opened a connection to either daemon.
    EXPECT_EQ(first.connections() + second.connections(), 0);

    // 128 characters is still accepted, so together with the 129-character case this pins the
    // length limit.
    auto longest = std::string(128, 'b');
    EXPECT_TRUE(run_coro(fetch_can_api(longest, std::nullopt, address, pool())).has_value());
    // Letters, digits, '/', '-', '_', '?', '=' and '&' pass; this request goes to 8081, which
    // leaves the longest endpoint as the first daemon's only request.
    EXPECT_TRUE(run_coro(fetch_can_api("a/B-9_x?y=1&z=2", 8081, address, pool())).has_value());
    ASSERT_EQ(first.requests().size(), 1u);
    EXPECT_TRUE(first.requests()[0].starts_with("GET /api/" + longest + " HTTP/1.0\r\n"));
}

TEST(FetchCanApi, ASilentDaemonAnswersTheExchangeError) {
    // Nothing listens on the first CAN port, so the default daemon's refusal comes back as the
    // answer.
    auto address = loopback(1, vl::test::unused_loopback_port(), 1);
    EXPECT_EQ(run_coro(fetch_can_api("status", std::nullopt, address, pool())),
              std::unexpected(std::string("Connection failed: Connection refused (os error 111)")));
}

TEST(FetchCanApi, TheDispatcherFormChecksBeforeAnyRequest) {
    // Only refusals here: the dispatcher form talks to the real Kelvo address.
    using Answer = std::expected<std::string, std::string>;
    // The form without address or pool is tried only with inputs it must refuse, since a valid one
    // would reach the real Kelvo address.
    auto answers = run_coro([]() -> asio::awaitable<std::vector<Answer>> {
        std::vector<Answer> answers;
        std::string endpoint = "status";
        std::optional<std::uint16_t> port = 9090;
        answers.push_back(co_await fetch_can_api(endpoint, port));
        std::string climbing = "../status";
        answers.push_back(co_await fetch_can_api(climbing, std::nullopt));
        co_return answers;
    }());
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], std::unexpected(std::string("Invalid port (must be 8080-8081)")));
    EXPECT_EQ(answers[1], std::unexpected(std::string("Invalid endpoint")));
}
