/*
 * Reads a device list from an already connected socket with Asio coroutines. request_device_list
 * runs exchange_devlist on a strand of its own. That coroutine sends the fixed request, then reads
 * the header, each device record and that device's interface records into one growing buffer, each
 * read under its own deadline, and parses the buffer only at the end. with_deadline races a
 * transfer against runtime::within, and read_exactly skips the race when the bytes are already
 * waiting. Each failure becomes a text naming its step, with time-outs told apart from socket
 * errors.
 */
#include "link/usbip_client.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <span>

#include "link/usbip_protocol.hpp"
#include "platform/os_error.hpp"
#include "runtime/deadline.hpp"

namespace vl::link {

namespace {

constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);

// When timed_out is set the other two fields are left at zero; otherwise they hold the transfer's
// own code and byte count.
struct StepResult {
    bool timed_out = false;
    asio::error_code error;
    std::size_t transferred = 0;
};

// Runs one transfer against its own deadline; the loser of the race is cancelled.
template <class Transfer>
asio::awaitable<StepResult> with_deadline(asio::ip::tcp::socket& socket, Transfer transfer,
                                          std::chrono::milliseconds limit) {
    auto step = transfer(socket);
    auto outcome = co_await runtime::within(std::move(step), limit);
    // A missed deadline reports zero bytes even if part of the transfer had happened.
    if (!outcome) co_return StepResult{true, {}, 0};
    auto [error, transferred] = *outcome;
    co_return StepResult{false, error, transferred};
}

asio::awaitable<StepResult> read_exactly(asio::ip::tcp::socket& socket,
                                         std::span<std::uint8_t> into,
                                         std::chrono::milliseconds limit) {
    // A reply usually arrives whole: the steps after the first find their bytes already
    // received and take them without a timer race (and the thread hops that come with it).
    asio::error_code error;
    // An error from available() sends the step down the deadline path.
    if (socket.available(error) >= into.size() && !error) {
        std::size_t got = asio::read(socket, asio::buffer(into.data(), into.size()), error);
        co_return StepResult{false, error, got};
    }
    co_return co_await with_deadline(
        socket,
        [into](asio::ip::tcp::socket& s) {
            return asio::async_read(s, asio::buffer(into.data(), into.size()), as_result);
        },
        limit);
}

// A read that wanted 312 bytes and got 20 before the end of stream gives "connection closed after
// 20 of 312 bytes"; other codes become the system's text.
std::string describe(const StepResult& step, std::size_t wanted) {
    if (step.error == asio::error::eof)
        return fmt::format("connection closed after {} of {} bytes", step.transferred, wanted);
    return platform::os_error_text(step.error);
}

using DevlistResult = std::expected<std::vector<UsbDevice>, std::string>;

asio::awaitable<DevlistResult> exchange_devlist(asio::ip::tcp::socket& socket,
                                                DevlistTimeouts timeouts) {
    using Failure = std::unexpected<std::string>;

    auto sent = co_await with_deadline(
        socket,
        [](asio::ip::tcp::socket& s) {
            return asio::async_write(s, asio::buffer(DEVLIST_REQUEST), as_result);
        },
        timeouts.write);
    if (sent.timed_out) co_return Failure("Timed out sending request");
    if (sent.error)
        co_return Failure(
            fmt::format("Failed to send request: {}", describe(sent, DEVLIST_REQUEST_SIZE)));

    // The buffer starts at the header's size and grows by each record after it, so
    // parse_devlist_reply gets the whole reply in one piece.
    std::vector<std::uint8_t> reply(DEVLIST_HEADER_SIZE);
    auto head = co_await read_exactly(socket, reply, timeouts.header);
    if (head.timed_out) co_return Failure("Timed out reading response header");
    if (head.error)
        co_return Failure(
            fmt::format("Failed to read header: {}", describe(head, DEVLIST_HEADER_SIZE)));

    auto header = decode_devlist_header(std::span(reply).first<DEVLIST_HEADER_SIZE>());
    // The count is checked before it sizes the reservation below.
    if (header.device_count > MAX_DEVLIST_DEVICES)
        co_return Failure(too_many_devices_error(header.device_count));
    // The most this count can announce, so the buffer never grows past it.
    reply.reserve(DEVLIST_HEADER_SIZE +
                  header.device_count *
                      (DEVICE_RECORD_SIZE + MAX_DEVICE_INTERFACES * INTERFACE_RECORD_SIZE));

    // Devices are read one at a time because each one's interface count is only known from its own
    // record; a device with no interfaces adds no read.
    for (std::uint32_t i = 0; i < header.device_count; ++i) {
        std::size_t at = reply.size();
        reply.resize(at + DEVICE_RECORD_SIZE);
        auto device = co_await read_exactly(socket, std::span(reply).subspan(at), timeouts.device);
        if (device.timed_out) co_return Failure("Timed out reading device descriptor");
        if (device.error)
            co_return Failure(
                fmt::format("Failed to read device: {}", describe(device, DEVICE_RECORD_SIZE)));

        // The count comes from the bytes just received and is checked before it sizes the next
        // read.
        std::uint8_t interfaces =
            device_record_interface_count(std::span(reply).subspan(at).first<DEVICE_RECORD_SIZE>());
        if (interfaces > MAX_DEVICE_INTERFACES)
            co_return Failure(too_many_interfaces_error(interfaces));
        if (interfaces == 0) continue;

        // All of a device's interface records come in one read, and the same byte count is named
        // in its error text.
        std::size_t wanted = std::size_t{interfaces} * INTERFACE_RECORD_SIZE;
        at = reply.size();
        reply.resize(at + wanted);
        auto records =
            co_await read_exactly(socket, std::span(reply).subspan(at), timeouts.interfaces);
        if (records.timed_out) co_return Failure("Timed out reading interface descriptors");
        if (records.error)
            co_return Failure(
                fmt::format("Failed to read interfaces: {}", describe(records, wanted)));
    }

    // Only reached once every announced record has arrived.
    co_return parse_devlist_reply(reply);
}

}  // namespace

// The spawned coroutine holds the socket by reference, so the socket must outlive this await.
asio::awaitable<DevlistResult> request_device_list(asio::ip::tcp::socket& socket,
                                                   DevlistTimeouts timeouts) {
    // Each deadline race completes and cancels across the pool's workers; a strand of its own
    // keeps one exchange's handlers and cancellations from ever running at the same time.
    co_return co_await asio::co_spawn(asio::make_strand(socket.get_executor()),
                                      exchange_devlist(socket, timeouts), asio::use_awaitable);
}

}  // namespace vl::link
