#pragma once
// The one background task that watches the Kelvo for the life of the program: it polls the
// USB/IP device list, decides connected / reconnecting / disconnected, fills in the device
// names, re-joins the Kelvo's Wi-Fi after a drop, and publishes ConnectionStatus.
#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "link/connection_status.hpp"
#include "link/kelvo_web.hpp"
#include "link/usbip_client.hpp"
#include "link/wifi.hpp"
#include "runtime/app_handle.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/shared.hpp"
#include "runtime/wakeup.hpp"

namespace vl::link {

struct ConnectionOptions {
    std::chrono::milliseconds start_delay{500};
    std::uint16_t usbip_port = USBIP_PORT;
    std::chrono::milliseconds usbip_connect_timeout{3000};
    std::chrono::seconds keepalive_idle{5};
    std::chrono::seconds keepalive_interval{2};
    std::chrono::milliseconds wait_connected{3000};
    std::chrono::milliseconds wait_reconnecting{1000};
    std::chrono::milliseconds wait_disconnected{8000};
    // How long the task stays reconnecting before it gives up to disconnected.
    std::chrono::milliseconds reconnect_window{30000};
    // The n-th Wi-Fi re-join may start only this long after the loss.
    std::array<std::chrono::milliseconds, 5> wifi_reconnect_backoff{
        std::chrono::seconds(0), std::chrono::seconds(3), std::chrono::seconds(8),
        std::chrono::seconds(15), std::chrono::seconds(25)};
    DevlistTimeouts devlist;
    DeviceNameRequest names;
    SsidLookup ssid;
    // Replaceable Wi-Fi functions; empty means lookup_device_ssid (with `ssid`) and
    // reconnect_wifi. Both run on `pool`.
    std::function<std::optional<std::string>(const std::string& host)> lookup_ssid;
    std::function<void(const std::string& ssid)> rejoin_wifi;
    runtime::BlockingPool* pool = nullptr;  // none: the program's pool
};

// Runs until the process ends (or its io_context is destroyed). `app` must outlive it.
asio::awaitable<void> connection_task(runtime::AppHandle& app,
                                      runtime::SharedHandle<ConnectionStatus> status,
                                      std::shared_ptr<runtime::ConnectionWakeup> wakeup,
                                      ConnectionOptions options = {});

}  // namespace vl::link
