/*
 * Polls a USB/IP host for its device list in a loop and publishes the resulting connection state.
 * connection_task waits start_delay, then repeatedly runs ConnectionLoop::cycle and waits through
 * the wakeup for the delay it returns. Each cycle reuses the kept TCP stream while it still
 * answers and otherwise connects anew. Success fills in device names from a cache and clears loss
 * tracking. Failure moves Connected to Reconnecting and, after reconnect_window, to Disconnected,
 * submitting timed Wi-Fi re-joins to the blocking pool in between. The status is stored every
 * cycle but emitted as an event only when it changes.
 */
#include "link/connection.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <map>
#include <vector>

#include "common/log.hpp"
#include "link/usbip_connect.hpp"
#include "platform/keepalive.hpp"

namespace vl::link {

namespace {

constexpr std::string_view kTarget = "velmorandi_link::connection";
constexpr std::string_view kEvent = "connection-status";

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

struct DeviceIds {
    std::uint16_t vendor_id = 0, product_id = 0;
    bool operator==(const DeviceIds&) const = default;
};

struct CachedName {
    DeviceIds ids;
    std::string name;
};

class ConnectionLoop {
  public:
    // Fills in defaults for unset options: the shared blocking pool, an SSID lookup bound to the
    // ssid options, and reconnect_wifi as the re-join.
    ConnectionLoop(runtime::AppHandle& app, runtime::SharedHandle<ConnectionStatus> status,
                   ConnectionOptions options)
        : app_(app), status_(std::move(status)), options_(std::move(options)) {
        if (!options_.pool) options_.pool = &runtime::default_blocking_pool();
        if (!options_.lookup_ssid)
            options_.lookup_ssid = [lookup = options_.ssid](const std::string& host) {
                return lookup_device_ssid(host, lookup);
            };
        if (!options_.rejoin_wifi) options_.rejoin_wifi = &reconnect_wifi;
    }

    // One cycle up to the publication; answers the wait before the next one.
    asio::awaitable<std::chrono::milliseconds> cycle() {
        // The host is read from the shared status on every cycle, so a host changed elsewhere
        // takes effect on the next cycle.
        std::string host = status_->with([](const ConnectionStatus& s) { return s.host; });
        auto devices = co_await device_list(host);
        ConnectionStatus next;
        std::chrono::milliseconds wait;
        if (devices) {
            co_await on_success(host, *devices);
            next = {ConnectionState::Connected, host, std::move(*devices)};
            wait = options_.wait_connected;
        } else {
            next = {on_failure(), host, {}};
            wait = next.state == ConnectionState::Reconnecting ? options_.wait_reconnecting
                                                               : options_.wait_disconnected;
        }
        publish(std::move(next));
        co_return wait;
    }

  private:
    // A reused stream that fails is closed and dropped, and a fresh connection is tried in the
    // same cycle. A new socket is kept only after it has answered a device list; a keepalive
    // failure is only logged.
    asio::awaitable<std::optional<std::vector<UsbDevice>>> device_list(const std::string& host) {
        if (stream_) {
            auto devices = co_await request_device_list(*stream_, options_.devlist);
            if (devices) co_return std::move(*devices);
            log::debug(kTarget, "[conn] Reused stream failed: {}, reconnecting", devices.error());
            close(*stream_);
            stream_.reset();
        }
        auto socket =
            co_await connect_usbip(host, options_.usbip_port, options_.usbip_connect_timeout);
        if (!socket) {
            log::debug(kTarget, "[conn] Connect to {} failed: {}", host, socket.error());
            co_return std::nullopt;
        }
        if (auto on = platform::enable_tcp_keepalive(
                socket->native_handle(), options_.keepalive_idle, options_.keepalive_interval);
            !on)
            log::warn(kTarget, "[conn] Failed to set TCP keepalive: {}", on.error());
        auto devices = co_await request_device_list(*socket, options_.devlist);
        if (!devices) {
            close(*socket);
            co_return std::nullopt;
        }
        stream_.emplace(std::move(*socket));
        co_return std::move(*devices);
    }

    asio::awaitable<void> on_success(const std::string& host, std::vector<UsbDevice>& devices) {
        // The SSID is looked up once and kept until on_failure reaches Disconnected; a failed
        // lookup, or one with no result, is tried again on the next success.
        if (!known_ssid_) {
            // Named, not a temporary inside the co_await: g++ 12 mishandles those.
            auto job = [lookup = options_.lookup_ssid, host] { return lookup(host); };
            auto answer = co_await runtime::run_blocking(std::move(job), *options_.pool);
            if (answer && *answer) known_ssid_ = std::move(*answer);
        }
        // Success ends any loss, so the next failure starts a new window and back-off sequence.
        rejoin_attempts_ = 0;
        lost_at_.reset();

        std::map<std::string, DeviceIds> listed;
        // try_emplace keeps the first device listed under a repeated bus ID.
        for (const auto& d : devices)
            listed.try_emplace(std::string(d.busid), DeviceIds{d.vendor_id, d.product_id});
        // A name belongs to the device it was given for: a bus ID that is gone, or that now
        // holds a device with another vendor or product ID, loses it and is asked for again.
        std::erase_if(name_cache_, [&](const auto& entry) {
            auto at = listed.find(entry.first);
            return at == listed.end() || at->second != entry.second.ids;
        });
        // Every cached bus ID is listed now, so fewer names than bus IDs means one lacks a name.
        if (name_cache_.size() < listed.size()) {
            // Names come back for the host's devices, but only those whose bus ID is listed are
            // cached, each tagged with that bus ID's current IDs.
            auto fetched = co_await fetch_device_names(host, options_.names);
            for (auto& [busid, name] : fetched)
                if (auto at = listed.find(busid); at != listed.end())
                    name_cache_.insert_or_assign(busid, CachedName{at->second, std::move(name)});
        }
        for (auto& d : devices)
            if (auto name = name_cache_.find(std::string(d.busid)); name != name_cache_.end())
                d.product_name = name->second.name;
    }

    // Chooses the next state from the previous one. Connected becomes Reconnecting with the loss
    // time noted. Reconnecting stays until reconnect_window has passed since the loss, then
    // becomes Disconnected with the SSID and counters cleared. Disconnected stays Disconnected.
    ConnectionState on_failure() {
        auto previous = status_->with([](const ConnectionStatus& s) { return s.state; });
        auto now = Clock::now();
        switch (previous) {
            case ConnectionState::Connected:
                lost_at_ = now;
                rejoin_attempts_ = 0;
                break;
            case ConnectionState::Reconnecting:
                if (!lost_at_ || now - *lost_at_ >= options_.reconnect_window) {
                    rejoin_attempts_ = 0;
                    lost_at_.reset();
                    known_ssid_.reset();
                    return ConnectionState::Disconnected;
                }
                break;
            case ConnectionState::Disconnected:
                return ConnectionState::Disconnected;
        }
        // At most one re-join per cycle, each no earlier than its back-off after the loss.
        if (known_ssid_ && lost_at_ && rejoin_attempts_ < options_.wifi_reconnect_backoff.size() &&
            now - *lost_at_ >= options_.wifi_reconnect_backoff[rejoin_attempts_]) {
            // The SSID is copied into the job, so clearing known_ssid_ later leaves a queued
            // re-join untouched.
            options_.pool->submit([rejoin = options_.rejoin_wifi, ssid = *known_ssid_] {
                try {
                    rejoin(ssid);
                } catch (...) {  // NOLINT(bugprone-empty-catch)
                    // The outcome of a re-join is ignored, its failure too.
                }
            });
            ++rejoin_attempts_;
        }
        return ConnectionState::Reconnecting;
    }

    // The shared status is set every cycle; the log line and event go out only when next differs
    // from the last one sent, devices included.
    void publish(ConnectionStatus next) {
        status_->set(next);
        if (last_sent_ && *last_sent_ == next) return;
        if (log::level_enabled(log::Level::Info)) {
            std::string previous =
                last_sent_ ? fmt::format("Some({})", format_connection_state(last_sent_->state))
                           : std::string("None");
            log::info(kTarget, "[conn] {} \u2192 {} ({} devices)", previous,
                      format_connection_state(next.state), next.devices.size());
        }
        (void)app_.emit(kEvent, connection_status_to_json(next));
        last_sent_ = std::move(next);
    }

    // Errors are ignored because the socket is discarded either way.
    static void close(tcp::socket& socket) {
        std::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    runtime::AppHandle& app_;
    runtime::SharedHandle<ConnectionStatus> status_;
    ConnectionOptions options_;

    std::optional<tcp::socket> stream_;
    std::optional<std::string> known_ssid_;
    std::optional<Clock::time_point> lost_at_;
    std::uint32_t rejoin_attempts_ = 0;
    std::map<std::string, CachedName> name_cache_;
    std::optional<ConnectionStatus> last_sent_;
};

}  // namespace

asio::awaitable<void> connection_task(runtime::AppHandle& app,
                                      runtime::SharedHandle<ConnectionStatus> status,
                                      std::shared_ptr<runtime::ConnectionWakeup> wakeup,
                                      ConnectionOptions options) {
    // The first cycle runs only after start_delay has passed.
    asio::steady_timer start(co_await asio::this_coro::executor, options.start_delay);
    co_await start.async_wait(asio::use_awaitable);
    ConnectionLoop loop(app, std::move(status), std::move(options));
    for (;;) {
        auto wait = co_await loop.cycle();
        co_await wakeup->wait_for(wait);
    }
}

}  // namespace vl::link
