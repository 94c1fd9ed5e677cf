/*
 * Tests the link code's network paths against local test servers. fetch_device_names sends one
 * HTTP request for a list of device names and parses the body with parse_device_names.
 * connect_usbip and connect_within open TCP connections within a time limit. Small helpers run
 * each coroutine through run_coro and reduce the outcome to a value that can be compared: a name
 * map, which the tests expect to be empty for any unusable reply or absent server, or a short text
 * for a connect.
 */
#include "link/kelvo_web.hpp"
#include "link/usbip_connect.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>
#include <asio/io_context.hpp>

#include "fake_kelvo.hpp"
#include "fake_usbip_server.hpp"
#include "platform/os_error.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using vl::link::DeviceNameRequest;
using vl::link::fetch_device_names;
using vl::link::parse_device_names;
using Names = std::map<std::string, std::string>;

namespace {

// The request-line prefix the test server answers; the head check further down shows the full line
// the fetch sends.
const std::string kNames = "GET /cgi-bin/usbnames.cgi";
constexpr auto kReadLimit = std::chrono::seconds(5);

DeviceNameRequest quick(std::uint16_t port) {
    DeviceNameRequest request;
    request.port = port;
    // The read's limit is also what a peer that keeps the connection open costs; an answer may
    // come late on a loaded machine.
    request.connect_timeout = 500ms;
    request.send_timeout = 5s;
    request.read_timeout = kReadLimit;
    return request;
}

// The connect outcome as text: "open" or the error; "inherited" for a connection that the
// programs the process starts would hold too.
std::string connect(std::uint16_t port, std::chrono::milliseconds timeout) {
    // The coroutine takes port and timeout as parameters rather than capturing them, so its frame
    // holds its own copies even after the temporary lambda is gone.
    return vl::test::run_coro([](std::uint16_t port, auto timeout) -> asio::awaitable<std::string> {
        auto socket = co_await vl::link::connect_usbip("127.0.0.1", port, timeout);
        if (!socket) co_return socket.error();
        if (!socket->is_open()) co_return "closed";
        // FD_CLOEXEC set means a program the process starts does not inherit the socket.
        co_return (::fcntl(socket->native_handle(), F_GETFD) & FD_CLOEXEC) != 0 ? "open"
                                                                                : "inherited";
    }(port, timeout));
}

// Threads of this process: asio resolves host names on a thread of its own.
std::size_t thread_count() {
    // Each entry under /proc/self/task is one thread of this process.
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

Names fetch(std::uint16_t port) {
    return vl::test::run_coro(fetch_device_names("127.0.0.1", quick(port)));
}

}  // namespace

TEST(ParseDeviceNames, AcceptsOnlyAnArrayOfWellFormedElements) {
    struct Case {
        const char* body;
        std::optional<Names> expected;
    };
    // Two element shapes are accepted: a [busid, name] pair, or an object with exactly one busid
    // and one name, both strings. A single bad element, a top level that is not an array, or text
    // after the array rejects the whole body.
    const Case cases[] = {
        {"[]", Names{}},
        {" \r\n [ ] \n", Names{}},
        {R"([{"busid":"1-1","name":"Flash"}])", Names{{"1-1", "Flash"}}},
        {R"([["1-1","Flash"],{"name":"Hub","busid":"1-2"}])",
         Names{{"1-1", "Flash"}, {"1-2", "Hub"}}},
        // Extra members are ignored, whatever they hold (repeated ones included).
        {R"([{"busid":"1-1","x":{"a":[1,{"b":2}],"a":3},"x":null,"name":"Flash"}])",
         Names{{"1-1", "Flash"}}},
        // Later bus IDs win.
        {R"([["1-1","Old"],["1-1","New"]])", Names{{"1-1", "New"}}},
        {R"([{"busid":"1-1","name":""}])", Names{{"1-1", ""}}},
        {R"([{"busid":"1-1"}])", std::nullopt},
        {R"([{"busid":"1-1","name":"A"},{"busid":"1-2"}])", std::nullopt},
        {R"([{"busid":"1-1","name":"A","name":"B"}])", std::nullopt},
        {R"([{"busid":"1-1","busid":"1-1","name":"B"}])", std::nullopt},
        {R"([{"busid":1,"name":"A"}])", std::nullopt},
        {R"([{"busid":"1-1","name":null}])", std::nullopt},
        {R"([{"busid":"1-1","name":["A"]}])", std::nullopt},
        {R"([["1-1"]])", std::nullopt},
        {R"([["1-1","A","B"]])", std::nullopt},
        {R"([["1-1",2]])", std::nullopt},
        {R"([[["1-1"],"A"]])", std::nullopt},
        {R"(["1-1"])", std::nullopt},
        {R"([null])", std::nullopt},
        {R"({"busid":"1-1","name":"A"})", std::nullopt},
        {R"("text")", std::nullopt},
        {R"([] [])", std::nullopt},
        {R"([]x)", std::nullopt},
        {R"([{"busid":"1-1","name":"A"})", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_device_names(c.body), c.expected) << c.body;
}

TEST(ParseDeviceNames, ANulByteIsTrailingText) {
    using namespace std::string_view_literals;
    // The NUL does not end the input, so the bytes after it, or the NUL itself, count as text
    // after the array.
    EXPECT_EQ(parse_device_names("[]\0x"sv), std::nullopt);
    EXPECT_EQ(parse_device_names("[[\"1-1\",\"A\"]]\0"sv), std::nullopt);
    EXPECT_EQ(parse_device_names("[[\"1-1\",\"A\"]]"sv), (Names{{"1-1", "A"}}));
}

TEST(FetchDeviceNames, SendsItsOwnRequestAndUsesTheBodyWhateverTheStatus) {
    vl::test::FakeKelvo server;
    // The 404 status and the Content-Length of 2 are both ignored: the whole body is parsed, and
    // the extra vendor member is skipped.
    server.reply(kNames,
                 "HTTP/1.0 404 Not Found\r\nContent-Length: 2\r\n\r\n"
                 R"([{"busid":"1-1","name":"SanDisk Cruzer","vendor":"x"},["1-2","Hub"]])");
    EXPECT_EQ(fetch(server.port()), (Names{{"1-1", "SanDisk Cruzer"}, {"1-2", "Hub"}}));
    ASSERT_EQ(server.requests().size(), 1u);
    // The head ends with a Host line naming the address that was fetched.
    EXPECT_EQ(server.requests()[0].head, "GET /cgi-bin/usbnames.cgi HTTP/1.0\r\nHost: 127.0.0.1");
}

TEST(FetchDeviceNames, UsesWhatArrivedWhenThePeerKeepsTheConnectionOpen) {
    vl::test::FakeKelvo server;
    server.reply(kNames, vl::test::http_ok(R"([["1-1","Flash"]])"), /*hang=*/true);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch(server.port()), (Names{{"1-1", "Flash"}}));
    // The fetch returns only when the read limit runs out, and it still uses the body it got.
    EXPECT_GE(std::chrono::steady_clock::now() - start, kReadLimit);
}

TEST(FetchDeviceNames, AnythingUnusableGivesTheEmptyMap) {
    const std::string valid = R"([["1-1","Flash"]])";
    // Each reply would give a name if it were read correctly, but has the single flaw noted beside
    // it; all of them must yield the empty map.
    const std::string cases[] = {
        "HTTP/1.0 200 OK\n\n" + valid,                              // LF-only head end
        "HTTP/1.0 200 OK\r\n" + valid,                              // no head end
        vl::test::http_ok(R"([["1-1","Flash"],{"busid":"1-2"}])"),  // one bad element
        vl::test::http_ok("[" + std::string(70000, ' ') + "]"),     // cut at 65,536 bytes
        vl::test::http_ok("\xff[]"),                                // U+FFFD is not JSON
    };
    for (const auto& response : cases) {
        vl::test::FakeKelvo server;
        server.reply(kNames, response);
        EXPECT_EQ(fetch(server.port()), Names{}) << response.substr(0, 40);
    }
}

TEST(FetchDeviceNames, TakesTheBodyUntrimmedAndDecodesLossily) {
    vl::test::FakeKelvo server;
    // The leading and trailing CR LF and spaces are left to the JSON parser, which skips them; the
    // invalid byte becomes the three-byte UTF-8 replacement character.
    server.reply(kNames, vl::test::http_ok("\r\n [[\"1-1\",\"A\xff\"]] \r\n"));
    EXPECT_EQ(fetch(server.port()), (Names{{"1-1", "A\xEF\xBF\xBD"}}));
}

TEST(FetchDeviceNames, NobodyListeningGivesTheEmptyMap) {
    EXPECT_EQ(fetch(vl::test::unused_port()), Names{});
}

TEST(ConnectUsbip, ReportsRefusalWithTheAddressAndTheSystemText) {
    const std::uint16_t port = vl::test::unused_port();
    EXPECT_EQ(connect(port, 1s), fmt::format("Failed to connect to 127.0.0.1:{}: {}", port,
                                             vl::platform::os_error_text(ECONNREFUSED)));
}

TEST(ConnectUsbip, GivesUpAfterItsTimeOut) {
    // A listener that never accepts, with its queue full: further SYNs go unanswered.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The four filler connects below are never accepted and fill the queue of backlog 0, so the
    // connect under test gets no answer.
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::uint16_t port = ntohs(address.sin_port);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(fd);
    }
    auto start = std::chrono::steady_clock::now();
    auto result = connect(port, 200ms);
    auto took = std::chrono::steady_clock::now() - start;
    for (int fd : fillers)
        ::close(fd);
    ::close(listener);
    EXPECT_EQ(result, fmt::format("Connection to 127.0.0.1:{} timed out", port));
    // At least the 200 ms given and far below the system's own limit, so the time limit came from
    // connect_usbip.
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 10s) << "unanswered, the system's own connect time-out is minutes";
}

TEST(ConnectWithin, TakesAnAddressLiteralAsItIsAndResolvesAName) {
    // A listener that never accepts: the kernel completes the connects from its queue.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Backlog 8 holds the connects of both cases, which the kernel completes without any accept.
    ASSERT_EQ(::listen(listener, 8), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t port = ntohs(address.sin_port);
    struct Case {
        std::string host;
        std::size_t new_threads;  // the name shows that the count sees the resolver's thread
    };
    // A literal needs no resolution and starts no thread; localhost goes through the resolver, and
    // its thread is still counted after the connect.
    for (const Case& c : {Case{"127.0.0.1", 0}, Case{"localhost", 1}}) {
        vl::test::run_coro([](const Case& c, std::uint16_t port) -> asio::awaitable<void> {
            const std::size_t before = thread_count();
            auto outcome = co_await vl::link::connect_within(c.host, port, 2s);
            EXPECT_TRUE(outcome.socket && outcome.socket->is_open()) << c.host;
            EXPECT_EQ(thread_count() - before, c.new_threads) << c.host;
        }(c, port));
    }
    ::close(listener);
}

// The test server accepts the connection, and the socket comes back open with close-on-exec set.
TEST(ConnectUsbip, OpensTheConnection) {
    vl::test::fake::FakeUsbipServer kelvo;
    EXPECT_EQ(connect(kelvo.port(), 1s), "open");
}
