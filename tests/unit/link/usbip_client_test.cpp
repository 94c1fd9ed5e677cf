/*
 * Tests the asynchronous device-list exchange against scripted loopback servers that read the
 * fixed request and answer with chosen bytes, pauses and connection endings. `DevlistServer`
 * captures the request it received and plays a list of `Piece`s, and `Client` drives
 * `request_device_list` on its own `io_context` until the exchange finishes. The checks cover the
 * returned devices and exact error texts. They also count the bytes left unread on the socket,
 * which shows that the client stops after the announced records. Further tests cover timeouts on
 * each step, send failures, reuse of one connection and running on a worker pool.
 */
#include "link/usbip_client.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "link/usbip_protocol.hpp"
#include "loopback_server.hpp"
#include "runtime/worker_pool.hpp"

namespace vl::link {
namespace {

using namespace std::chrono_literals;
using Buffer = std::vector<std::uint8_t>;
using Result = std::expected<std::vector<UsbDevice>, std::string>;

// Short enough to keep the suite quick, long enough that a loaded machine never trips them
// on a reply that is already there.
constexpr DevlistTimeouts kTimeouts{2000ms, 2000ms, 2000ms, 2000ms};

// Builds a device with fixed numbers and vendor 0x0403, so only the path, busid, product and
// interface count vary between cases.
UsbDevice device(std::string path, std::string busid, std::uint16_t product,
                 std::uint8_t interfaces) {
    UsbDevice d;
    d.path = std::move(path);
    d.busid = std::move(busid);
    d.busnum = 1;
    d.devnum = 2;
    d.speed = 3;
    d.vendor_id = 0x0403;
    d.product_id = product;
    d.bcd_device = 0x0600;
    d.num_configurations = 1;
    d.configuration_value = 1;
    d.num_interfaces = interfaces;
    return d;
}

// Gives the exported device one interface record per `num_interfaces`, each filled with the same
// three values.
ExportedDevice exported(UsbDevice d) {
    ExportedDevice e{std::move(d), {}};
    e.interfaces.resize(e.device.num_interfaces, UsbipInterfaceRecord{0xff, 0, 0});
    return e;
}

// Status defaults to 0 and the code to `OP_REP_DEVLIST`, so `header(n)` is a well-formed success
// header announcing n devices.
Buffer header(std::uint32_t count, std::uint32_t status = 0, std::uint16_t code = OP_REP_DEVLIST) {
    return encode_devlist_header({USBIP_VERSION, code, status, count});
}

Buffer record(const UsbDevice& d) {
    Buffer out;
    append_device_record(out, d);
    return out;
}

// Concatenation lets replies be written as header + record + extra bytes. `a` is taken by value
// and extended, so the left operand is not changed.
Buffer operator+(Buffer a, const Buffer& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One piece of a scripted reply: bytes, then a pause before the next piece.
struct Piece {
    Buffer bytes;
    // Zero means the next piece follows at once; a pause lets a case split the reply across
    // separate arrivals so per-step deadlines can be tested.
    std::chrono::milliseconds pause{0};
};

// Close: a normal end of stream; Reset: the connection is aborted; Hold: wait for the client.
enum class End { Close, Reset, Hold };

// Reads the request, sends the pieces, then ends the connection as `end` says.
class DevlistServer {
  public:
    // The handler runs once per accepted connection. It hands the 8 request bytes it read to
    // `request_` before replying, so `request()` can later compare them with `kRequest`.
    DevlistServer(std::vector<Piece> pieces, End end)
        : server_([this, pieces = std::move(pieces), end](asio::ip::tcp::socket& s) {
              request_.set_value(test::read_exactly(s, DEVLIST_REQUEST_SIZE));
              for (const auto& p : pieces) {
                  test::write_all(s, p.bytes);
                  std::this_thread::sleep_for(p.pause);
              }
              // Hold blocks until the client closes, which keeps the connection open so the
              // client's deadlines, not an end of stream, end the exchange.
              if (end == End::Hold) test::read_until_closed(s);
              // A zero-second linger makes the close that follows the handler abort the
              // connection, so the client sees a reset instead of a normal end of stream.
              if (end == End::Reset) s.set_option(asio::socket_base::linger(true, 0));
          }) {}

    asio::ip::tcp::endpoint endpoint() const { return server_.endpoint(); }
    // Blocks until the handler has read the request. Calling it twice throws, because a promise's
    // future can be taken only once.
    std::string request() { return request_.get_future().get(); }

  private:
    // Declared before `server_`, so the promise exists before any handler can set it and is
    // destroyed only after `server_`.
    std::promise<std::string> request_;
    test::LoopbackServer server_;
};

// Owns a private `io_context`, and the socket is connected synchronously before any exchange runs
// on it.
struct Client {
    explicit Client(asio::ip::tcp::endpoint at) { socket.connect(at); }

    // Spawns the exchange and runs the context until no work is left, so the future is ready by
    // the time `get()` is called.
    Result request(DevlistTimeouts timeouts = kTimeouts) {
        auto done =
            asio::co_spawn(context, request_device_list(socket, timeouts), asio::use_future);
        // `run()` leaves the context stopped when it runs out of work; without `restart()` a
        // second request on the same client would never run.
        context.restart();
        context.run();
        return done.get();
    }

    asio::io_context context;
    asio::ip::tcp::socket socket{context};
};

// The request bytes as a string, to compare with what `read_exactly` returns on the server side.
const std::string kRequest(reinterpret_cast<const char*>(DEVLIST_REQUEST.data()),
                           DEVLIST_REQUEST_SIZE);

TEST(UsbipClient, ReadsTheAnnouncedDevicesAndNothingMore) {
    std::vector<ExportedDevice> list{exported(device("/sys/bus/usb/1-1", "1-1", 0x6001, 2)),
                                     exported(device("/sys/bus/usb/1-1.2", "1-1.2", 0x6015, 0)),
                                     exported(device(std::string(256, 'p'), "2-1", 0x6010, 32))};
    Buffer reply = encode_devlist_reply(list);
    // Four extra bytes follow the reply; the client must not consume them, which the `"tail"`
    // check below confirms.
    DevlistServer server({{reply + Buffer{'t', 'a', 'i', 'l'}}}, End::Close);
    Client client(server.endpoint());

    auto result = client.request();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(server.request(), kRequest);
    ASSERT_EQ(result->size(), 3u);
    EXPECT_EQ(*result, *parse_devlist_reply(reply));
    EXPECT_EQ((*result)[0].product_name, "1-1 [0403:6001]");
    EXPECT_EQ((*result)[1].busid, "1-1.2");
    EXPECT_EQ((*result)[2].path, std::string(256, 'p'));
    // The third device uses a 256-character path with no NUL and 32 interfaces, which is the
    // largest interface count the client accepts.
    EXPECT_EQ((*result)[2].num_interfaces, 32);
    // The connection stays open with the unannounced bytes still on it.
    EXPECT_TRUE(client.socket.is_open());
    // Reads until the server closes after its one piece, so the result is exactly what the client
    // left unread.
    EXPECT_EQ(test::read_until_closed(client.socket), "tail");
}

TEST(UsbipClient, SameConnectionServesAnotherExchange) {
    Buffer reply = encode_devlist_reply(std::vector{exported(device("/a/1-1", "1-1", 1, 1))});
    test::LoopbackServer server([&](asio::ip::tcp::socket& s) {
        for (int i = 0; i < 2; ++i) {
            // A second reply is sent only after a second well-formed request arrives. Anything
            // else ends the handler, and the second request then gets no reply.
            if (test::read_exactly(s, DEVLIST_REQUEST_SIZE) != kRequest) return;
            test::write_all(s, reply);
        }
        // Keeps the connection open until the client closes, so neither exchange can end because
        // the server closed the connection.
        test::read_until_closed(s);
    });
    Client client(server.endpoint());
    auto first = client.request();
    auto second = client.request();
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(*first, *second);
    // One accepted connection shows both exchanges ran over the same socket.
    EXPECT_EQ(server.connections(), 1);
}

struct ReplyCase {
    const char* name;
    std::vector<Piece> pieces;
    End end;
    std::string outcome;  // the error text, or "" for success
    std::size_t devices = 0;
    // Left empty where reading to end of stream cannot give a useful count. On a Hold server it
    // would wait forever, because the server itself waits for the client to close.
    std::optional<std::size_t> left_unread;  // bytes the client must not have read
    DevlistTimeouts timeouts = kTimeouts;
};

class Exchange : public testing::TestWithParam<ReplyCase> {};

TEST_P(Exchange, AnswersAndReadsNoMoreThanAnnounced) {
    const auto& c = GetParam();
    DevlistServer server(c.pieces, c.end);
    Client client(server.endpoint());
    auto result = client.request(c.timeouts);
    EXPECT_EQ(server.request(), kRequest);
    if (c.outcome.empty()) {
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->size(), c.devices);
    } else {
        ASSERT_FALSE(result.has_value()) << c.outcome;
        EXPECT_EQ(result.error(), c.outcome);
    }
    // This count proves the client read exactly the announced header, records and interfaces and
    // then stopped.
    if (c.left_unread) {
        EXPECT_EQ(test::read_until_closed(client.socket).size(), *c.left_unread);
    }
}

const UsbDevice kPlain = device("/a/1-1", "1-1", 1, 0);
const UsbDevice kTwoIfaces = device("/a/1-2", "1-2", 2, 2);
// 33 interfaces is one past the accepted maximum of 32, so this record must be rejected before any
// interface bytes are read.
const UsbDevice kTooMany = device("/a/1-3", "1-3", 3, 33);
// The first limit bounds sending the request and the other three bound the reads. Shortening only
// the reads keeps the stall cases quick while the send still has room.
constexpr DevlistTimeouts kShort{2000ms, 200ms, 200ms, 200ms};

// Byte sizes used below: header 12, device record 312, interface 4 each. "ThirtyThreeDevices"
// leaves one whole record (312) unread, because the count is rejected first.
// "ThirtyThreeInterfaces" leaves 33 × 4 = 132. "ErrorStatusAfterReadingTheDevices" reads both
// announced devices and the 8 interface bytes before reporting the status, so only the trailing
// 'x' (1 byte) stays unread.
INSTANTIATE_TEST_SUITE_P(
    Cases, Exchange,
    testing::Values(
        ReplyCase{"NoDevicesReadsOnlyTheHeader",
                  {{header(0) + record(kPlain)}},
                  End::Close,
                  "",
                  0,
                  DEVICE_RECORD_SIZE},
        ReplyCase{"DeviceWithoutInterfacesThenNext",
                  {{header(2) + record(kPlain) + record(kTwoIfaces) + Buffer(8, 1)}},
                  End::Close,
                  "",
                  2,
                  0},
        ReplyCase{"ThirtyThreeDevicesReadsNoRecord",
                  {{header(33) + record(kPlain)}},
                  End::Close,
                  "Server reported 33 devices (max 32)",
                  0,
                  DEVICE_RECORD_SIZE},
        ReplyCase{"ThirtyThreeInterfacesReadsNoInterface",
                  {{header(1) + record(kTooMany) + Buffer(33 * 4, 0)}},
                  End::Close,
                  "Device reports 33 interfaces (max 32)",
                  0,
                  33 * 4},
        ReplyCase{"EchoedRequestCode",
                  {{header(0, 0, OP_REQ_DEVLIST)}},
                  End::Close,
                  "Unexpected command: 0x8005 (expected 0x0005)",
                  0,
                  0},
        ReplyCase{"ErrorStatusWithoutDevices",
                  {{header(0, 1)}},
                  End::Close,
                  "Server returned error status: 1",
                  0,
                  0},
        ReplyCase{
            "ErrorStatusAfterReadingTheDevices",
            {{header(2, 1) + record(kTwoIfaces) + Buffer(8, 0) + record(kPlain) + Buffer{'x'}}},
            End::Close,
            "Server returned error status: 1",
            0,
            1},
        ReplyCase{"EndAfterFiveHeaderBytes",
                  {{Buffer{0x01, 0x11, 0x00, 0x05, 0x00}}},
                  End::Close,
                  "Failed to read header: connection closed after 5 of 12 bytes",
                  0,
                  0},
        ReplyCase{"ResetBeforeHeader",
                  {},
                  End::Reset,
                  "Failed to read header: Connection reset by peer (os error 104)",
                  0,
                  std::nullopt},
        ReplyCase{"EndAfterHeaderAnnouncingOne",
                  {{header(1)}},
                  End::Close,
                  "Failed to read device: connection closed after 0 of 312 bytes",
                  0,
                  0},
        ReplyCase{"EndInsideInterfaces",
                  {{header(1) + record(kTwoIfaces) + Buffer(5, 0)}},
                  End::Close,
                  "Failed to read interfaces: connection closed after 5 of 8 bytes",
                  0,
                  0},
        ReplyCase{"SilentServer",
                  {},
                  End::Hold,
                  "Timed out reading response header",
                  0,
                  std::nullopt,
                  kShort},
        ReplyCase{"StallBeforeDevice",
                  {{header(1)}},
                  End::Hold,
                  "Timed out reading device descriptor",
                  0,
                  std::nullopt,
                  kShort},
        ReplyCase{"StallInsideDevice",
                  {{header(1) + Buffer(100, 0)}},
                  End::Hold,
                  "Timed out reading device descriptor",
                  0,
                  std::nullopt,
                  kShort},
        ReplyCase{"StallBeforeInterfaces",
                  {{header(1) + record(kTwoIfaces) + Buffer(4, 0)}},
                  End::Hold,
                  "Timed out reading interface descriptors",
                  0,
                  std::nullopt,
                  kShort},
        // Each read has a deadline of its own: three slow pieces within one step's limit each.
        ReplyCase{"DeadlinePerStepNotPerExchange",
                  {{header(1), 250ms}, {record(kTwoIfaces), 250ms}, {Buffer(8, 0)}},
                  End::Close,
                  "",
                  1,
                  0,
                  DevlistTimeouts{2000ms, 600ms, 600ms, 600ms}}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks that the second limit alone bounds the wait for a header that never arrives.
TEST(UsbipClient, SilentServerTimesOutAfterTheHeaderLimit) {
    DevlistServer server({}, End::Hold);
    Client client(server.endpoint());
    auto started = std::chrono::steady_clock::now();
    // Only the header limit is short (300 ms). The test can only finish quickly if that limit, and
    // not another, ends the exchange.
    auto result = client.request({2000ms, 300ms, 2000ms, 2000ms});
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Timed out reading response header");
    EXPECT_GE(waited, 300ms);
    // A timeout reports an error but leaves the socket open.
    EXPECT_TRUE(client.socket.is_open());
}

// Fills the client's send path until no more data fits, so the request write cannot finish and the
// first (send) limit must end it.
TEST(UsbipClient, RequestThatCannotBeWrittenTimesOut) {
    // The server never reads, so once both socket buffers are full the request cannot go out.
    std::atomic<bool> released{false};
    test::LoopbackServer server([&](asio::ip::tcp::socket&) {
        while (!released)
            std::this_thread::sleep_for(10ms);
    });
    // Declared after `server`, so it is destroyed first. Its destructor sets the flag and lets the
    // server's handler return, even if an assertion leaves the test early.
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag = true; }
    } release{released};
    Client client(server.endpoint());
    // A small send buffer means fewer filler bytes are needed before writes stop going through.
    client.socket.set_option(asio::socket_base::send_buffer_size(4096));
    client.socket.non_blocking(true);
    // Fill until several pauses in a row free no room: the peer's window is shut as well (on a
    // loaded machine the peer's kernel can open it a little late).
    std::vector<char> filler(65536, 'f');
    // A round writes until `would_block`. `quiet` counts rounds in a row that moved no bytes, and
    // five such rounds end the loop.
    for (int quiet = 0; quiet < 5;) {
        bool room = false;
        asio::error_code ec;
        while (!ec)
            room |= client.socket.write_some(asio::buffer(filler), ec) > 0;
        ASSERT_EQ(ec, asio::error::would_block);
        // Any progress resets the count. For example, rounds that moved 0, 0, 10, 0, 0, 0, 0, 0
        // bytes give counts 1, 2, 0, 1, 2, 3, 4, 5.
        quiet = room ? 0 : quiet + 1;
        std::this_thread::sleep_for(50ms);
    }
    // Returns the socket to blocking mode before asio runs the exchange on it.
    client.socket.non_blocking(false);

    auto result = client.request({200ms, 2000ms, 2000ms, 2000ms});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Timed out sending request");
}

TEST(UsbipClient, WriteErrorIsReported) {
    DevlistServer server({}, End::Close);
    Client client(server.endpoint());
    // With the send side shut down, writing the request fails at once, so the error comes from the
    // send step and not from a timeout.
    client.socket.shutdown(asio::socket_base::shutdown_send);
    auto result = client.request();
    ASSERT_FALSE(result.has_value());
    // The expected text shows the failure's system message and its number after the step that
    // failed.
    EXPECT_EQ(result.error(), "Failed to send request: Broken pipe (os error 32)");
}

// The program runs the exchange on a pool of workers; replies and deadlines that end on any
// of them must give the same answers.
TEST(UsbipClient, ExchangesOnAWorkerPool) {
    // One device with path "/a/1-1", vendor 0x0403 and product 1, so a successful exchange yields
    // the name "1-1 [0403:0001]".
    Buffer reply = encode_devlist_reply(std::vector{exported(device("/a/1-1", "1-1", 1, 2))});
    std::atomic<int> served{0};
    test::LoopbackServer server([&](asio::ip::tcp::socket& s) {
        // Every other connection answers; the rest stay silent until the client goes.
        bool silent = served++ % 2 == 1;
        // Keeps serving requests on the same connection until a read no longer returns the
        // request, for example when the client goes away.
        while (test::read_exactly(s, DEVLIST_REQUEST_SIZE) == kRequest) {
            if (!silent) test::write_all(s, reply);
        }
    });
    runtime::WorkerPool pool(4);
    // Each round finishes before the next connects, so connection number and round number share
    // their parity. Even rounds get the answering server and odd rounds the silent one.
    for (int round = 0; round < 6; ++round) {
        auto outcome = asio::co_spawn(
            pool.executor(),
            [&]() -> asio::awaitable<std::vector<std::string>> {
                asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
                socket.connect(server.endpoint());
                std::vector<std::string> answers;
                // The header deadline must stay well above a busy machine's scheduling delay.
                int exchanges = round % 2 == 0 ? 20 : 2;
                for (int i = 0; i < exchanges; ++i) {
                    // Each exchange on a silent connection waits for its own 250 ms header limit.
                    // Every one of them should report the header timeout, not a stale reply.
                    auto r = co_await request_device_list(socket, {1000ms, 250ms, 1000ms, 1000ms});
                    answers.push_back(r ? std::string((*r)[0].product_name) : r.error());
                }
                co_return answers;
            },
            asio::use_future);
        auto answers = outcome.get();
        // Each round expects every answer to match: 20 device names on even rounds and 2 header
        // timeouts on odd rounds.
        std::string expected =
            round % 2 == 0 ? "1-1 [0403:0001]" : "Timed out reading response header";
        for (const auto& a : answers)
            EXPECT_EQ(a, expected) << round;
    }
}

}  // namespace
}  // namespace vl::link
