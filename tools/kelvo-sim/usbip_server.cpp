/*
 * Serves the USB/IP side of the simulated device. Each connection reads 8-byte request headers in
 * a loop and answers device-list requests from kelvo.devices as often as asked. An import gets a
 * status and, when the bus ID is known, the device record, after which the link is held open
 * without being served. In silent mode, headers are read and logged but never answered. Any other
 * command ends the connection.
 */
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "sim.hpp"

namespace kelvo_sim {
namespace {

constexpr std::uint16_t OP_REQ_IMPORT = 0x8003;
constexpr std::uint16_t OP_REP_IMPORT = 0x0003;

// Reads a big-endian 16-bit value: bytes 0x80 0x03 give 0x8003.
std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

std::string peer_of(tcp::socket& socket) {
    asio::error_code ec;
    auto peer = socket.remote_endpoint(ec);
    return ec ? std::string("?") : fmt::format("{}:{}", peer.address().to_string(), peer.port());
}

}  // namespace

Listener::Session usbip_session(Kelvo& kelvo) {
    // kelvo is captured by reference, so the device list and mode are read fresh for every
    // request, and kelvo must outlive the listener.
    return [&kelvo](std::shared_ptr<tcp::socket> socket) -> asio::awaitable<void> {
        const std::string peer = peer_of(*socket);
        say("usbip connect {}", peer);
        for (;;) {
            std::uint8_t head[8];
            auto [ec, n] = co_await asio::async_read(*socket, asio::buffer(head), use_tuple);
            if (ec) break;
            // The command code sits in bytes 2 and 3 of the header, after a 2-byte field that is
            // not checked.
            std::uint16_t code = be16(head + 2);
            if (kelvo.usbip_mode == UsbipMode::Silent) {
                say("usbip ignored 0x{:04x} from {}", code, peer);
                continue;
            }
            if (code == vl::link::OP_REQ_DEVLIST) {
                std::vector<vl::link::ExportedDevice> exported;
                for (const auto& d : kelvo.devices)
                    exported.push_back(d.exported);
                auto reply = vl::link::encode_devlist_reply(exported);
                auto [wec, wn] =
                    co_await asio::async_write(*socket, asio::buffer(reply), use_tuple);
                if (wec) break;
                say("usbip devlist {} devices to {}", exported.size(), peer);
                continue;
            }
            if (code == OP_REQ_IMPORT) {
                char busid_field[32];
                auto [rec, rn] =
                    co_await asio::async_read(*socket, asio::buffer(busid_field), use_tuple);
                if (rec) break;
                // strnlen stops at the first NUL, or at 32 bytes if the field has none.
                std::string busid(busid_field, strnlen(busid_field, sizeof busid_field));
                const SimDevice* found = nullptr;
                for (const auto& d : kelvo.devices)
                    if (d.exported.device.busid == busid) found = &d;
                // The reply header holds a 2-byte version field, the reply code in big-endian
                // order, then a 4-byte status whose last byte is 0 when the device is found and 1
                // otherwise.
                std::vector<std::uint8_t> reply = {0x01,
                                                   0x11,
                                                   OP_REP_IMPORT >> 8,
                                                   OP_REP_IMPORT & 0xff,
                                                   0,
                                                   0,
                                                   0,
                                                   static_cast<std::uint8_t>(found ? 0 : 1)};
                if (found) vl::link::append_device_record(reply, found->exported.device);
                auto [wec, wn] =
                    co_await asio::async_write(*socket, asio::buffer(reply), use_tuple);
                say("usbip import {} {} from {}", busid, found ? "ok" : "unknown", peer);
                // An unknown bus ID ends the connection right after the error status has been sent
                // and logged.
                if (wec || !found) break;
                // The connection now carries URBs, which are not simulated: hold it until the
                // peer hangs up.
                std::uint8_t sink[4096];
                // Incoming bytes are read and discarded until the peer hangs up or the listener is
                // stopped.
                for (;;) {
                    auto [dec, dn] =
                        co_await socket->async_read_some(asio::buffer(sink), use_tuple);
                    if (dec) break;
                }
                break;
            }
            say("usbip unknown command 0x{:04x} from {}", code, peer);
            break;
        }
        say("usbip disconnect {}", peer);
    };
}

}  // namespace kelvo_sim
