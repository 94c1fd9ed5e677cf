#pragma once
// A simulated Kelvo for tests, development and demos: its USB/IP server, web server and CAN
// daemons on one io_context thread, so the state below needs no lock.
#include <fmt/format.h>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "link/usbip_protocol.hpp"

namespace kelvo_sim {

// Awaited operations answer (error, result...) instead of throwing.
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

// One line on standard output per event, flushed at once: tests read these.
template <class... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
    std::string line = fmt::format(format, std::forward<Args>(args)...);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

struct Options {
    std::string address = "192.168.8.1";
    std::uint16_t usbip_port = 3240;
    std::uint16_t web_port = 80;
    std::uint16_t can_ports[2] = {8080, 8081};
    int can_adapters = 2;
    std::optional<std::uint16_t> control_port;
    std::string control_address = "127.0.0.1";
    std::optional<std::string> devices_file;
    std::vector<std::string> unnamed;
    std::string ssid = "Velmorandi-Link";
    int clients = 1;
    std::string firmware_version = "1.0.0";
    std::optional<std::string> flash_version;
    std::chrono::milliseconds reboot{10000};
    std::chrono::milliseconds button_period{2000};
};

// A device the USB/IP server exports, and the name the web server gives it (none: unnamed).
struct SimDevice {
    vl::link::ExportedDevice exported;
    std::optional<std::string> name;
};

std::vector<SimDevice> default_devices();
// A JSON array of device objects (see --help).
std::expected<std::vector<SimDevice>, std::string> devices_from_json(const std::string& text);
std::expected<std::vector<SimDevice>, std::string> load_devices(const std::string& path);
std::expected<SimDevice, std::string> device_from_json_text(const std::string& text);

struct Led {
    bool g = false, a = false, r = false;
};

struct CanDaemon {
    int number = 1;              // 1 or 2
    std::uint16_t api_port = 0;  // 8080 or 8081, whatever port it really listens on
    std::string interface_name;
    std::string device_name;
    std::uint32_t bitrate = 500000;
    std::string profile;
    std::uint32_t base_id = 0;
    std::vector<bool> buttons;
    std::vector<Led> leds;
    std::vector<std::string> modes;
    std::uint64_t tx = 0, rx = 0, errors = 0;
    std::uint64_t ticks = 0;
    int ws_clients = 1;

    void tick();
    std::string status_json() const;
    std::string config_json() const;
};

struct UploadedImage {
    std::string version;
    std::size_t size = 0;
    std::string sha256;
};

enum class UsbipMode { Up, Silent };

// Everything the Kelvo knows and shows.
struct Kelvo {
    Options options;
    std::vector<SimDevice> devices;
    std::string firmware_version;
    Clock::time_point booted = Clock::now();
    std::vector<CanDaemon> can;
    UsbipMode usbip_mode = UsbipMode::Up;
    std::optional<std::string> refuse_upgrade;  // the error text the next uploads get
    std::optional<UploadedImage> uploaded;

    explicit Kelvo(Options o);
    std::string status_json() const;
    std::string names_json() const;
    std::string device_info_json() const;
    std::string state_json() const;
};

// A TCP listener that can be taken down and brought back on the same port; taking it down
// also closes every connection it accepted.
class Listener {
  public:
    using Session = std::function<asio::awaitable<void>(std::shared_ptr<tcp::socket>)>;
    Listener(asio::io_context& io, std::string name, tcp::endpoint endpoint, Session session);
    std::expected<void, std::string> start();
    void stop();
    bool running() const { return acceptor_.has_value(); }
    std::uint16_t port() const { return endpoint_.port(); }
    const std::string& name() const { return name_; }

  private:
    asio::awaitable<void> accept_loop(std::uint64_t generation);

    asio::io_context& io_;
    std::string name_;
    tcp::endpoint endpoint_;
    Session session_;
    std::optional<tcp::acceptor> acceptor_;
    std::set<std::shared_ptr<tcp::socket>> sessions_;
    std::uint64_t generation_ = 0;
};

// Services, wired together by main.
struct Services {
    Services(asio::io_context& context, Kelvo& k) : io(context), kelvo(k) {}
    asio::io_context& io;
    Kelvo& kelvo;
    std::unique_ptr<Listener> usbip;
    std::unique_ptr<Listener> web;
    std::vector<std::unique_ptr<Listener>> can;
    std::unique_ptr<Listener> control;
    asio::steady_timer reboot_timer{io};
    asio::steady_timer button_timer{io};

    // Takes every service but the control port down for `downtime`, then brings them back
    // with the uploaded firmware's version.
    void reboot(std::chrono::milliseconds downtime, std::optional<std::string> new_version);
    void start_button_ticks();
};

Listener::Session usbip_session(Kelvo& kelvo);
Listener::Session web_session(Services& services);
Listener::Session can_session(Kelvo& kelvo, int index);
Listener::Session control_session(Services& services);

// One control line; answers "ok", "error: ..." or the state.
std::string run_control_command(Services& services, const std::string& line);

std::string sha256_hex(std::string_view data);

}  // namespace kelvo_sim
