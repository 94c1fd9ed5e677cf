// kelvo_web: the device-name page, fetched on the io_context rather than the blocking pool.
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "link/kelvo_web.hpp"
#include "link/usbip_connect.hpp"
#include "runtime/deadline.hpp"

namespace vl::link {
namespace {

using asio::ip::tcp;
// Completions come back as an (error, value) tuple rather than as exceptions.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Reads until the end of the stream, `cap` bytes or an error; what arrived stays in `buffer`.
asio::awaitable<std::size_t> read_to_end(tcp::socket& socket, std::string& buffer,
                                         std::size_t cap) {
    char chunk[4096];
    while (buffer.size() < cap) {
        // Each read asks for at most 4096 bytes or what is left of cap, so the buffer never passes
        // cap. Bytes that arrive with an error, the end of stream included, are kept. A 65536-byte
        // cap takes at most 16 full chunks.
        std::size_t want = std::min(sizeof chunk, cap - buffer.size());
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk, want), kTuple);
        buffer.append(chunk, n);
        if (ec) break;
    }
    co_return buffer.size();
}

}  // namespace

DeviceRequest device_names_request(std::string host, const DeviceNameRequest& names) {
    DeviceRequest request;
    request.host = std::move(host);
    request.port = names.port;
    request.path = std::string(USB_NAMES_PATH);
    // Unlike the frame's other requests, this one sends no Connection: close.
    request.connection_close = false;
    request.connect_timeout = names.connect_timeout;
    request.send_timeout = names.send_timeout;
    request.receive_timeout = names.read_timeout;
    // Invalid bytes are replaced rather than failing, and only a CRLF blank line ends the head.
    request.decoding = Decoding::Lossy;
    request.body_rule = BodyRule::CrlfOnly;
    return request;
}

asio::awaitable<std::map<std::string, std::string>> fetch_device_names(std::string host,
                                                                       DeviceNameRequest names) {
    using Names = std::map<std::string, std::string>;
    const DeviceRequest request = device_names_request(std::move(host), names);
    auto connected = co_await connect_within(request.host, request.port, request.connect_timeout);
    // An empty socket means the connect failed or timed out.
    if (!connected.socket) co_return Names{};
    tcp::socket& socket = *connected.socket;
    auto cancel = [&] {
        std::error_code ignored;
        socket.cancel(ignored);
    };

    const std::string text = format_device_request(request);
    // A write error is not the end: the Kelvo may have answered already.
    auto write = asio::async_write(socket, asio::buffer(text), kTuple);
    // Only a missed send deadline ends the exchange; a write that finished with an error still
    // goes on to the read.
    if (!co_await runtime::within(std::move(write), names.send_timeout, cancel)) co_return Names{};

    std::string response;
    auto read = read_to_end(socket, response, request.cap);
    // The read's outcome is not checked: whether it stops at the stream's end, the cap, an error
    // or the deadline, what is in response gets decoded.
    co_await runtime::within(std::move(read), names.read_timeout, cancel);
    std::error_code ignored;
    socket.close(ignored);

    auto body = answer_body(std::move(response), request);
    if (!body) co_return Names{};
    auto parsed = parse_device_names(*body);
    co_return parsed ? std::move(*parsed) : Names{};
}

}  // namespace vl::link
