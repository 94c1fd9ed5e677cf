// kelvo-sim: a simulated Kelvo. See usage() for what it serves and how to steer it.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/signal_set.hpp>

#include <cstring>
#include <iostream>

#include "common/text.hpp"
#include "sim.hpp"

namespace kelvo_sim {
namespace {

// Printed as is by --help. The defaults and option names it lists must be kept in step with
// Options and parse_options by hand, since nothing derives one from the other.
const char* const kUsage = R"(Usage: kelvo-sim [options]

A simulated Kelvo: USB/IP server, web server and two CAN daemons, all on one address.
Every port may be 0 for a free one; the line "ready usbip=N web=N can1=N can2=N control=N"
on standard output tells the ports once all services listen.

Options:
  --address IP            address of every service (default 192.168.8.1)
  --usbip-port N          USB/IP server (default 3240)
  --web-port N            web server (default 80)
  --can-port-1 N          CAN daemon of API port 8080 (default 8080)
  --can-port-2 N          CAN daemon of API port 8081 (default 8081)
  --can-adapters N        CAN adapters plugged in: 0, 1 or 2 (default 2)
  --control-port N        line-protocol control port (default: none)
  --control-address IP    address of the control port (default 127.0.0.1)
  --devices FILE          exported devices as JSON (default: a built-in list of four)
  --unnamed BUSID         leave this bus ID out of /cgi-bin/usbnames.cgi (repeatable)
  --ssid TEXT             Wi-Fi name in the status page (default Velmorandi-Link)
  --clients N             Wi-Fi client count in the status page (default 1)
  --firmware-version V    running firmware version (default 1.0.0)
  --flash-version V       version reported after a flash when the image names none
                          (default: the running version)
  --reboot-ms N           downtime of a flash (default 10000)
  --button-period-ms N    a CAN button changes every N ms (default 2000; 0: never)
  --help                  this text

Services:
  USB/IP (OP_REQ_DEVLIST answered on a kept connection, as often as asked; OP_REQ_IMPORT
    answered with the device record, after which the connection is held but no URB is served)
  web, HTTP/1.0, one request per connection:
    GET  /cgi-bin/status.cgi     {ssid, clients, uptime_secs, firmware_version, can_devices}
    GET  /cgi-bin/usbnames.cgi   [{busid, name}] of the named devices
    GET  /cgi-bin/upgrade.cgi    {version}
    POST /cgi-bin/upgrade.cgi    checks Content-Length and X-Firmware-SHA256 against the body;
                                 {success, error}; the image's version is taken from a first
                                 line "KELVO-FIRMWARE <version>", else --flash-version
    POST /cgi-bin/flash.cgi      answers, then every service but control goes down for
                                 --reboot-ms and comes back running the uploaded version
  CAN daemons: GET /api/status, GET /api/config

Device list JSON: a list of objects with "busid" (required), "path", "busnum", "devnum",
  "speed", "vendor_id", "product_id", "bcd_device" (numbers, or hexadecimal texts for the
  IDs), "device_class", "device_subclass", "device_protocol", "configuration_value",
  "num_configurations", "interfaces" ([[class, subclass, protocol], ...]), "num_interfaces"
  (overrides the count on the wire) and "name" (text; absent or null: unnamed).

Control (one command per line on the control port; each answers "ok", "error: ..." or JSON):
  usbip up | down | silent     answer / close the listener and its links / accept but never answer
  web up | down
  can 1|2 up | down
  can 1|2 button N on|off
  devices default | clear | load FILE | set JSON
  device add JSON | remove BUSID
  name BUSID TEXT | unname BUSID
  firmware VERSION             change the running version
  upgrade accept | refuse TEXT the next uploads succeed / fail with TEXT
  reboot MS                    every service but control down for MS milliseconds
  state                        the simulator's state as JSON
  quit

Log (standard output, one line per event): "usbip connect|disconnect PEER",
  "usbip devlist N devices to PEER", "usbip import BUSID ok|unknown from PEER",
  "http PORT METHOD TARGET host=HOST -> STATUS" (PORT 80, 8080 or 8081),
  "upgrade accepted version=V bytes=N sha256=H", "flash BODY version=V",
  "reboot down MS", "reboot up version=V", "control LINE". Each line is flushed at once;
  read standard output or send it to a file, or the simulator stalls on a full pipe.
)";

// Any value a uint16 can hold passes, 0 included, which later asks for a free port. An empty
// result marks the text as bad.
std::optional<std::uint16_t> port_value(const char* text) {
    return vl::common::parse_number<std::uint16_t>(text);
}

// Walks argv in option/value pairs, starting after the program name, and stops at the first error,
// returning its message. help is set only when --help or -h is met, and the options parsed so far
// are then returned unused.
std::expected<Options, std::string> parse_options(int argc, char** argv, bool& help) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Arguments after --help are never looked at, but an error in an earlier pair is reported
        // first: "--bogus x --help" fails as unknown option --bogus.
        if (arg == "--help" || arg == "-h") {
            help = true;
            return o;
        }
        // Every option but --help takes a value, so a trailing "--ssid" fails here before its name
        // is even checked.
        if (i + 1 >= argc) return std::unexpected("missing value after " + arg);
        const char* value = argv[++i];
        // On a bad number the target keeps its earlier value and the lambda returns false.
        auto port = [&](std::uint16_t& out) -> bool {
            auto p = port_value(value);
            if (p) out = *p;
            return p.has_value();
        };
        // Parses a 32-bit unsigned number, caps it at most, then narrows it to the target's type
        // (int or long). For example, "--can-adapters 3" fails because 3 > 2.
        auto count = [&](auto& out, long most) -> bool {
            auto n = vl::common::parse_number<std::uint32_t>(value);
            if (!n || *n > most) return false;
            out = static_cast<std::remove_reference_t<decltype(out)>>(*n);
            return true;
        };
        bool ok = true;
        if (arg == "--address") {
            o.address = value;
        } else if (arg == "--usbip-port") {
            ok = port(o.usbip_port);
        } else if (arg == "--web-port") {
            ok = port(o.web_port);
        } else if (arg == "--can-port-1") {
            ok = port(o.can_ports[0]);
        } else if (arg == "--can-port-2") {
            ok = port(o.can_ports[1]);
        } else if (arg == "--can-adapters") {
            ok = count(o.can_adapters, 2);
        } else if (arg == "--control-port") {
            // control_port is set even when the value is 0, which asks for a free port. Without
            // this option control_port stays empty and no control listener is made.
            std::uint16_t p = 0;
            ok = port(p);
            o.control_port = p;
        } else if (arg == "--control-address") {
            o.control_address = value;
        } else if (arg == "--devices") {
            o.devices_file = value;
        } else if (arg == "--unnamed") {
            o.unnamed.push_back(value);
        } else if (arg == "--ssid") {
            o.ssid = value;
        } else if (arg == "--clients") {
            ok = count(o.clients, 1000);
        } else if (arg == "--firmware-version") {
            o.firmware_version = value;
        } else if (arg == "--flash-version") {
            o.flash_version = value;
        } else if (arg == "--reboot-ms") {
            // The cap of 3600000 ms is one hour.
            long ms = 0;
            ok = count(ms, 3600000);
            o.reboot = std::chrono::milliseconds(ms);
        } else if (arg == "--button-period-ms") {
            long ms = 0;
            // A value of 0 is allowed and turns the button ticks off (see start_button_ticks).
            ok = count(ms, 3600000);
            o.button_period = std::chrono::milliseconds(ms);
        } else {
            return std::unexpected("unknown option " + arg);
        }
        // Covers a value that failed parsing or its cap, e.g. "bad value for --clients: 5000".
        if (!ok) return std::unexpected(fmt::format("bad value for {}: {}", arg, value));
    }
    return o;
}

// Accepts IPv4 or IPv6 text. A failure is returned together with asio's message.
std::expected<asio::ip::address, std::string> address_of(const std::string& text) {
    asio::error_code ec;
    auto address = asio::ip::make_address(text, ec);
    if (ec) return std::unexpected(fmt::format("bad address {}: {}", text, ec.message()));
    return address;
}

}  // namespace

// Stops the USB/IP, web and CAN listeners at once, closing their connections, then arms the timer.
// The control listener stays up and keeps taking commands during the downtime.
void Services::reboot(std::chrono::milliseconds downtime, std::optional<std::string> new_version) {
    usbip->stop();
    web->stop();
    for (auto& daemon : can)
        daemon->stop();
    say("reboot down {}", downtime.count());
    // expires_after cancels any wait still pending from an earlier reboot. That handler then sees
    // an error and returns, so only the newest reboot brings the services back.
    reboot_timer.expires_after(downtime);
    // new_version is captured by value because reboot returns long before the timer fires.
    reboot_timer.async_wait([this, new_version](asio::error_code ec) {
        if (ec) return;
        if (new_version) kelvo.firmware_version = *new_version;
        kelvo.booted = Clock::now();
        // A silent USB/IP mode does not survive the reboot.
        kelvo.usbip_mode = UsbipMode::Up;
        // Each listener restarts on its stored endpoint, which after the first start holds the
        // real port, so a service first given port 0 comes back on the same number. A failed
        // restart is only logged.
        for (auto* listener : {usbip.get(), web.get()})
            if (auto started = listener->start(); !started) say("error {}", started.error());
        for (auto& daemon : can)
            if (auto started = daemon->start(); !started) say("error {}", started.error());
        say("reboot up version={}", kelvo.firmware_version);
    });
}

void Services::start_button_ticks() {
    // A period of 0 means the buttons never change.
    if (kelvo.options.button_period.count() == 0) return;
    button_timer.expires_after(kelvo.options.button_period);
    // The timer is one-shot, so the handler re-arms it through start_button_ticks. Ticks update
    // kelvo.can whether or not the CAN listeners are up.
    button_timer.async_wait([this](asio::error_code ec) {
        if (ec) return;
        for (auto& daemon : kelvo.can)
            daemon.tick();
        start_button_ticks();
    });
}

}  // namespace kelvo_sim

// Exit codes: 0 after --help or a signal, 2 for a bad command line, address or device file, and 1
// when a service cannot listen.
int main(int argc, char** argv) {
    using namespace kelvo_sim;
    bool help = false;
    auto options = parse_options(argc, argv, help);
    if (help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!options) {
        std::fprintf(stderr, "kelvo-sim: %s (see --help)\n", options.error().c_str());
        return 2;
    }
    // Both addresses are parsed even without --control-port, so a bad --control-address is refused
    // either way.
    auto address = address_of(options->address);
    auto control_address = address_of(options->control_address);
    if (!address || !control_address) {
        std::fprintf(stderr, "kelvo-sim: %s\n",
                     (!address ? address.error() : control_address.error()).c_str());
        return 2;
    }

    Kelvo kelvo(*options);
    // A device file replaces the list the Kelvo starts with. A read or parse failure ends the
    // program before anything listens.
    if (options->devices_file) {
        auto devices = load_devices(*options->devices_file);
        if (!devices) {
            std::fprintf(stderr, "kelvo-sim: %s\n", devices.error().c_str());
            return 2;
        }
        kelvo.devices = std::move(*devices);
    }

    // A single-threaded io_context: every session, timer and control command runs on the thread
    // that calls run, which is why Kelvo needs no lock.
    asio::io_context io(1);
    Services services{io, kelvo};
    // The session factories take kelvo and services by reference, so both must outlive io.run; as
    // locals of main, they do.
    services.usbip = std::make_unique<Listener>(
        io, "usbip", tcp::endpoint(*address, options->usbip_port), usbip_session(kelvo));
    services.web = std::make_unique<Listener>(io, "web", tcp::endpoint(*address, options->web_port),
                                              web_session(services));
    // --can-adapters (0 to 2) decides how many CAN listeners exist, named can1 and can2 after
    // their index. With a value of 1, only can_ports[0] is used.
    for (int i = 0; i < options->can_adapters; ++i)
        services.can.push_back(std::make_unique<Listener>(
            io, fmt::format("can{}", i + 1), tcp::endpoint(*address, options->can_ports[i]),
            can_session(kelvo, i)));
    if (options->control_port)
        services.control = std::make_unique<Listener>(
            io, "control", tcp::endpoint(*control_address, *options->control_port),
            control_session(services));

    // Services start in this order: USB/IP, web, CAN, then control. The first failure exits with
    // 1, and the ready line is printed only after all of them listen.
    std::vector<Listener*> all = {services.usbip.get(), services.web.get()};
    for (auto& daemon : services.can)
        all.push_back(daemon.get());
    if (services.control) all.push_back(services.control.get());
    for (auto* listener : all) {
        if (auto started = listener->start(); !started) {
            std::fprintf(stderr, "kelvo-sim: cannot listen: %s\n", started.error().c_str());
            return 1;
        }
    }
    // An absent service prints as "-", e.g. "can2=-" with --can-adapters 1.
    auto port_of = [](const Listener* l) { return l ? std::to_string(l->port()) : "-"; };
    // Ports are read after start, so a port given as 0 appears here as the one the system picked.
    say("ready usbip={} web={} can1={} can2={} control={}", services.usbip->port(),
        services.web->port(), port_of(services.can.size() > 0 ? services.can[0].get() : nullptr),
        port_of(services.can.size() > 1 ? services.can[1].get() : nullptr),
        port_of(services.control.get()));

    // The first button tick comes one period after all services listen.
    services.start_button_ticks();
    asio::signal_set signals(io, SIGINT, SIGTERM);
    // SIGINT or SIGTERM stops io, so run returns and main exits with 0.
    signals.async_wait([&](asio::error_code, int) { io.stop(); });
    // With SIGPIPE ignored, writing to a peer that has closed gives the session an error instead
    // of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    io.run();
    return 0;
}
