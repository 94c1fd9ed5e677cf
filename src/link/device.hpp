#pragma once
// The USB/IP command-line tool bundled with the program: where it lies, one bounded run of it,
// the driver check, and the port listing, attach and detach built on it. Every text the user
// can see names the tool "usbip.exe", whatever its file is called on this system.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "link/connection_status.hpp"
#include "platform/usbip_driver.hpp"
#include "runtime/app_handle.hpp"
#include "runtime/process.hpp"
#include "runtime/shared.hpp"

namespace vl::link {

// Bound of every run for port listing, attach and detach.
inline constexpr std::chrono::seconds USBIP_RUN_TIMEOUT{15};
// How long the driver check waits for the tool's version probe.
inline constexpr std::chrono::seconds USBIP_PROBE_WAIT{5};

// One USB/IP port attached on this PC, as the tool lists it.
struct AttachedPort {
    std::uint32_t port = 0;
    std::string busid;
    std::string host;
    std::string product_name;

    bool operator==(const AttachedPort&) const = default;
};

// A JSON array of objects with the keys "port", "busid", "host", "product_name" in that order.
std::string attached_ports_to_json(const std::vector<AttachedPort>& ports);

// The records of the tool's "port" listing (already decoded to text), in output order.
std::vector<AttachedPort> parse_usbip_port_list(std::string_view output);

// The tool in the "resources" folder of the program; worked out afresh on every call.
std::expected<std::filesystem::path, std::string> usbip_exe_path(const runtime::AppHandle& app);

// One run of the tool with its output captured, bounded by `timeout` from the start; on time-out
// the answer is `timeout_message` verbatim. A non-zero exit code is not an error here.
asio::awaitable<std::expected<runtime::ProcessOutput, std::string>> run_usbip(
    runtime::ProcessCommand command, std::string timeout_message,
    std::chrono::steady_clock::duration timeout = USBIP_RUN_TIMEOUT);

// Blocking: true when `tool version` could be run and exited with 0. For the blocking pool.
bool probe_usbip_version(const std::filesystem::path& tool);

// A version probe started ahead of the first driver check, so that it runs while the web view
// starts (the main page checks first thing). The first check waits for this run instead of
// starting another; later checks probe afresh.
class EarlyProbe {
  public:
    static std::shared_ptr<EarlyProbe> start(const runtime::AppHandle& app);
    // For the first caller, a blocking job answering the early run's result; empty afterwards.
    std::move_only_function<bool()> take();

  private:
    std::mutex mutex_;
    std::shared_future<bool> result_;
    bool taken_ = false;
};

// True when the version probe answers 0 within `probe_wait`, else whether the driver is
// present at `driver_location`. A slow probe is left to finish on its own. `early`, when given,
// stands for the probe.
asio::awaitable<bool> is_usbip_driver_installed(
    runtime::AppHandle& app, std::chrono::steady_clock::duration probe_wait = USBIP_PROBE_WAIT,
    std::string driver_location = platform::default_usbip_driver_location(),
    std::move_only_function<bool()> early = {});

asio::awaitable<std::expected<std::vector<AttachedPort>, std::string>> usbip_list_ports(
    runtime::AppHandle& app, std::chrono::steady_clock::duration timeout = USBIP_RUN_TIMEOUT);
// The tool's standard output, trimmed, on exit code 0.
asio::awaitable<std::expected<std::string, std::string>> usbip_attach(
    runtime::AppHandle& app, std::string host, std::string busid,
    std::chrono::steady_clock::duration timeout = USBIP_RUN_TIMEOUT);
asio::awaitable<std::expected<std::string, std::string>> usbip_detach(
    runtime::AppHandle& app, std::uint32_t port,
    std::chrono::steady_clock::duration timeout = USBIP_RUN_TIMEOUT);

// Command bodies: the answer's JSON text, or the error text for the page. `app` must outlive
// the coroutine.
using DeviceAnswer = std::expected<std::string, std::string>;

asio::awaitable<DeviceAnswer> check_driver_installed(
    runtime::AppHandle& app, std::chrono::steady_clock::duration probe_wait = USBIP_PROBE_WAIT,
    std::string driver_location = platform::default_usbip_driver_location(),
    std::move_only_function<bool()> early = {});
asio::awaitable<DeviceAnswer> list_attached_ports(
    runtime::AppHandle& app, std::chrono::steady_clock::duration timeout = USBIP_RUN_TIMEOUT);
// The host comes from `connection_status`, read before the bus ID is looked at.
asio::awaitable<DeviceAnswer> attach_device(
    runtime::AppHandle& app, runtime::SharedHandle<ConnectionStatus> connection_status,
    std::string busid, std::chrono::steady_clock::duration timeout = USBIP_RUN_TIMEOUT);
asio::awaitable<DeviceAnswer> detach_device(
    runtime::AppHandle& app, std::uint32_t port,
    std::chrono::steady_clock::duration timeout = USBIP_RUN_TIMEOUT);

}  // namespace vl::link
