// usbip_client: opening the USB/IP connection, and the Kelvo's device-name page.
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>

#include "common/text.hpp"
#include "link/usbip_client.hpp"
#include "platform/os_error.hpp"

namespace vl::link {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
// Completion token that hands back each awaited operation's error code in a tuple instead of
// throwing, so every step below checks `ec` itself.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Errors from the standard or asio system category are OS codes and get the platform's own wording
// through os_error_text; a code from any other category falls back to its own message.
std::string describe(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == asio::system_category())
        return platform::os_error_text(ec.value());
    return ec.message();
}

// Waits out `timeout` unless cancelled; on expiry runs `expire` so the raced operation ends.
template <class Expire>
asio::awaitable<void> watchdog(asio::steady_timer& timer, std::chrono::milliseconds timeout,
                               Expire expire) {
    timer.expires_after(timeout);
    // When the raced operation finishes first, the `||` operator cancels this wait, which then
    // ends with an error, so `expire` runs only on a real expiry.
    auto [ec] = co_await timer.async_wait(kTuple);
    if (!ec) expire();
}

struct Connected {
    std::optional<tcp::socket> socket;
    std::error_code error;  // set when the attempt failed before the time-out
};

// Resolves and connects within `timeout`; no socket and no error means the time-out passed.
asio::awaitable<Connected> connect_within(const std::string& host, std::uint16_t port,
                                          std::chrono::milliseconds timeout) {
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    tcp::resolver resolver(executor);
    asio::steady_timer timer(executor);
    // Returns the resolve error if resolving fails; otherwise async_connect tries the endpoints in
    // turn and its final error, empty on success, is returned.
    auto attempt = [&]() -> asio::awaitable<std::error_code> {
        std::string service = std::to_string(port);
        auto [resolve_error, endpoints] = co_await resolver.async_resolve(host, service, kTuple);
        if (resolve_error) co_return resolve_error;
        auto [connect_error, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
        co_return connect_error;
    };
    // Cancelling the resolver and closing the socket makes whichever await is pending in `attempt`
    // complete with an error, so the attempt ends and its socket is left unusable.
    auto expire = [&] {
        resolver.cancel();
        std::error_code ignored;
        socket.close(ignored);
    };
    // Index 0 holds the attempt's error code; index 1 means the watchdog finished first, which is
    // the time-out.
    auto outcome = co_await (attempt() || watchdog(timer, timeout, expire));
    Connected result;
    // Time-out: both fields stay empty, which callers read as "timed out".
    if (outcome.index() == 1) co_return result;
    if (auto error = std::get<0>(outcome)) {
        result.error = error;
        co_return result;
    }
    // The socket leaves this frame only after a clean connect; on every other path it is destroyed
    // here.
    result.socket.emplace(std::move(socket));
    co_return result;
}

// Reads until the end of the stream, `cap` bytes, an error or `timeout`, whichever comes first;
// what arrived is kept in every case.
asio::awaitable<void> read_within(tcp::socket& socket, std::string& buffer, std::size_t cap,
                                  std::chrono::milliseconds timeout) {
    asio::steady_timer timer(socket.get_executor());
    // Each read asks for at most 4096 bytes and never more than is left under `cap`, so `buffer`
    // never grows past `cap`. Bytes that came with an error, end of stream included, are appended
    // before stopping, so the tail is kept.
    auto read_all = [&]() -> asio::awaitable<void> {
        char chunk[4096];
        while (buffer.size() < cap) {
            std::size_t want = std::min(sizeof chunk, cap - buffer.size());
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk, want), kTuple);
            buffer.append(chunk, n);
            if (ec) co_return;
        }
    };
    // Cancelling the socket's pending read makes it finish with an error, which ends read_all's
    // loop.
    auto expire = [&] {
        std::error_code ignored;
        socket.cancel(ignored);
    };
    // The race's result is dropped: whatever stopped the read, the caller only looks at `buffer`.
    co_await (read_all() || watchdog(timer, timeout, expire));
}

}  // namespace

asio::awaitable<std::expected<tcp::socket, std::string>> connect_usbip(
    std::string host, std::uint16_t port, std::chrono::milliseconds timeout) {
    std::string address = fmt::format("{}:{}", host, port);
    auto connected = co_await connect_within(host, port, timeout);
    if (connected.socket) co_return std::move(*connected.socket);
    // No socket and no error means the watchdog won, so the message reports a time-out rather than
    // a cause.
    if (!connected.error)
        co_return std::unexpected(fmt::format("Connection to {} timed out", address));
    co_return std::unexpected(
        fmt::format("Failed to connect to {}: {}", address, describe(connected.error)));
}

// Every failure here (no connection, send time-out, no header end, a body that does not parse)
// gives an empty map, never an error.
asio::awaitable<std::map<std::string, std::string>> fetch_device_names(std::string host,
                                                                       DeviceNameRequest request) {
    auto connected = co_await connect_within(host, request.port, request.connect_timeout);
    if (!connected.socket) co_return std::map<std::string, std::string>{};
    tcp::socket& socket = *connected.socket;

    // HTTP/1.0 without keep-alive has the server close the connection after the response, which
    // lets read_within stop at end of stream.
    std::string text = fmt::format("GET {} HTTP/1.0\r\nHost: {}\r\n\r\n", USB_NAMES_PATH, host);
    asio::steady_timer timer(socket.get_executor());
    auto write_all = [&]() -> asio::awaitable<void> {
        // A write error is not the end: the Kelvo may have answered already.
        co_await asio::async_write(socket, asio::buffer(text), kTuple);
    };
    auto expire = [&] {
        std::error_code ignored;
        socket.cancel(ignored);
    };
    // Only a send time-out abandons the lookup; a finished write, with or without an error, goes
    // on to read.
    auto written = co_await (write_all() || watchdog(timer, request.send_timeout, expire));
    if (written.index() == 1) co_return std::map<std::string, std::string>{};

    std::string response;
    // A response cut short by the cap or the read time-out is still parsed with whatever arrived.
    co_await read_within(socket, response, MAX_HTTP_RESPONSE_BYTES, request.read_timeout);
    std::error_code ignored;
    socket.close(ignored);

    // Lossy decoding means invalid UTF-8 cannot stop the header search; the body starts four bytes
    // past the first blank line.
    std::string decoded = common::utf8_lossy(response);
    auto head_end = decoded.find("\r\n\r\n");
    // A response without a complete header block, for instance one cut off early, yields no names.
    if (head_end == std::string::npos) co_return std::map<std::string, std::string>{};
    auto names = parse_device_names(std::string_view(decoded).substr(head_end + 4));
    co_return names ? std::move(*names) : std::map<std::string, std::string>{};
}

}  // namespace vl::link
