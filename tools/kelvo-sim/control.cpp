/*
 * Turns one text line from the control connection into a change of the simulated Kelvo's state or
 * of its listeners, and answers with "ok", "error: ..." or, for state, a JSON document.
 * control_session reads newline-ended lines from a socket, hands each non-empty one to
 * run_control_command, and writes the reply back before it reads the next line. The first word
 * picks the command, and later words are read from the same stream; rest_of takes whatever remains
 * as free text. Changes go straight into services.kelvo, which the web and CAN sessions read from.
 */
#include <asio/experimental/as_tuple.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <nlohmann/json.hpp>
#include <sstream>

#include "sim.hpp"

namespace kelvo_sim {
namespace {

// Maps "up" to starting the listener and "down" to stopping it; any other word, including an empty
// one, gives an error and leaves the listener as it is.
std::string up_or_down(Listener& listener, const std::string& word) {
    if (word == "up") {
        // A failed start carries an error text, which is passed on after "error: ".
        auto started = listener.start();
        return started ? "ok" : "error: " + started.error();
    }
    if (word == "down") {
        listener.stop();
        return "ok";
    }
    return "error: say up or down";
}

// Takes the part of the line after the words already read, without its leading spaces; trailing
// spaces stay. For example, "devices load  /tmp/x.json" gives "/tmp/x.json" once "devices" and
// "load" are read. A rest made only of spaces gives an empty string.
std::string rest_of(std::istringstream& in) {
    std::string rest;
    std::getline(in, rest);
    auto start = rest.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : rest.substr(start);
}

// Returns a pointer into kelvo.devices for the first device with this bus ID, or null; the pointer
// holds only until the vector is next changed.
SimDevice* find_device(Kelvo& kelvo, const std::string& busid) {
    for (auto& d : kelvo.devices)
        if (d.exported.device.busid == busid) return &d;
    return nullptr;
}

}  // namespace

std::string run_control_command(Services& services, const std::string& line) {
    Kelvo& kelvo = services.kelvo;
    std::istringstream in(line);
    std::string word;
    in >> word;
    // "silent" and "up" both start the listener and differ only in the mode stored first; "down"
    // stops it and keeps the mode.
    if (word == "usbip") {
        std::string what;
        in >> what;
        if (what == "silent" || what == "up") {
            kelvo.usbip_mode = what == "silent" ? UsbipMode::Silent : UsbipMode::Up;
            return up_or_down(*services.usbip, "up");
        }
        return up_or_down(*services.usbip, what);
    }
    if (word == "web") {
        std::string what;
        in >> what;
        return up_or_down(*services.web, what);
    }
    // CAN daemons are numbered from 1, and a missing or non-numeric number leaves 0, which is
    // refused. The number is checked against services.can, and one less than it is used as the
    // index into both services.can and kelvo.can.
    if (word == "can") {
        std::size_t number = 0;
        std::string what;
        in >> number >> what;
        if (number < 1 || number > services.can.size()) return "error: no such CAN daemon";
        if (what == "button") {
            std::size_t button = 0;
            std::string state;
            in >> button >> state;
            auto& daemon = kelvo.can[number - 1];
            // Buttons also count from 1. Any state word other than "on" turns the button off, and
            // its LED is green only when the button is on, with amber and red cleared.
            if (button < 1 || button > daemon.buttons.size()) return "error: no such button";
            daemon.buttons[button - 1] = state == "on";
            daemon.leds[button - 1] = {state == "on", false, false};
            return "ok";
        }
        return up_or_down(*services.can[number - 1], what);
    }
    if (word == "devices") {
        std::string what;
        in >> what;
        if (what == "default") {
            kelvo.devices = default_devices();
            return "ok";
        }
        if (what == "clear") {
            kelvo.devices.clear();
            return "ok";
        }
        // "load" reads a JSON device list from the path given by the rest of the line, and "set"
        // parses the rest of the line as the list itself; a bad list leaves the current devices
        // untouched.
        auto loaded = what == "load" ? load_devices(rest_of(in))
                      : what == "set"
                          ? devices_from_json(rest_of(in))
                          : std::unexpected(std::string("say default, clear, load or set"));
        if (!loaded) return "error: " + loaded.error();
        kelvo.devices = std::move(*loaded);
        return "ok";
    }
    if (word == "device") {
        std::string what;
        in >> what;
        if (what == "add") {
            auto device = device_from_json_text(rest_of(in));
            if (!device) return "error: " + device.error();
            kelvo.devices.push_back(std::move(*device));
            return "ok";
        }
        if (what == "remove") {
            std::string busid;
            in >> busid;
            auto before = kelvo.devices.size();
            // Removes every device with that bus ID, so duplicates go together; the error comes
            // only when the count did not change.
            std::erase_if(kelvo.devices,
                          [&](const SimDevice& d) { return d.exported.device.busid == busid; });
            return before == kelvo.devices.size() ? "error: no such device" : "ok";
        }
        return "error: say add or remove";
    }
    // "name" stores the rest of the line as the name, which may be empty; "unname" drops the name,
    // so names_json no longer lists the device.
    if (word == "name" || word == "unname") {
        std::string busid;
        in >> busid;
        SimDevice* device = find_device(kelvo, busid);
        if (!device) return "error: no such device";
        if (word == "unname")
            device->name.reset();
        else
            device->name = rest_of(in);
        return "ok";
    }
    if (word == "firmware") {
        std::string version;
        in >> version;
        // Only the first word after the command is kept as the version.
        if (version.empty()) return "error: give a version";
        kelvo.firmware_version = version;
        return "ok";
    }
    if (word == "upgrade") {
        std::string what;
        in >> what;
        if (what == "accept") {
            kelvo.refuse_upgrade.reset();
            return "ok";
        }
        // The rest of the line becomes the error that upload returns for every later upgrade until
        // "accept" clears it; an empty rest still refuses.
        if (what == "refuse") {
            kelvo.refuse_upgrade = rest_of(in);
            return "ok";
        }
        return "error: say accept or refuse";
    }
    if (word == "reboot") {
        // Starts at -1 so that a missing or unreadable number is refused; 0 is allowed.
        long ms = -1;
        in >> ms;
        if (ms < 0) return "error: give the downtime in milliseconds";
        // No version is passed here, unlike the reboot that follows a flash in web_session.
        services.reboot(std::chrono::milliseconds(ms), std::nullopt);
        return "ok";
    }
    if (word == "state") {
        // Starts from Kelvo::state_json and adds, under "listening", whether each listener is
        // running, with each CAN daemon keyed by its name.
        auto state = nlohmann::json::parse(kelvo.state_json());
        auto& listening = state["listening"];
        listening["usbip"] = services.usbip->running();
        listening["web"] = services.web->running();
        for (const auto& daemon : services.can)
            listening[daemon->name()] = daemon->running();
        return state.dump();
    }
    if (word == "quit") return "ok";  // the session stops the simulator once it has answered
    return "error: unknown command";
}

// Each connection has its own buffer. Bytes after the first newline stay in it for the next read,
// so several commands sent together are all handled in order.
Listener::Session control_session(Services& services) {
    return [&services](std::shared_ptr<tcp::socket> socket) -> asio::awaitable<void> {
        std::string buffer;
        for (;;) {
            auto [ec, n] = co_await asio::async_read_until(*socket, asio::dynamic_buffer(buffer),
                                                           '\n', use_tuple);
            if (ec) break;
            // n counts the bytes up to and including the newline.
            std::string line = buffer.substr(0, n);
            buffer.erase(0, n);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.pop_back();
            // A blank line, or one holding only "\r", gets no reply.
            if (line.empty()) continue;
            say("control {}", line);
            std::string reply = run_control_command(services, line) + "\n";
            auto [wec, wn] = co_await asio::async_write(*socket, asio::buffer(reply), use_tuple);
            // Any read or write error, including the peer closing, ends only this session.
            if (wec) break;
            if (line == "quit") services.io.stop();
        }
    };
}

}  // namespace kelvo_sim
