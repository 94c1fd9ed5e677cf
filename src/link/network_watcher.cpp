#include "link/network_watcher.hpp"

#include "common/log.hpp"

namespace vl::link {

namespace {

constexpr std::string_view kTarget = "velmorandi_link::network_watcher";

// Runs on the subscription's thread: fire and nothing else (no logging, no allocation).
void on_ip_interface_change(void* context) noexcept {
    static_cast<runtime::ConnectionWakeup*>(context)->fire();
}

}  // namespace

NetworkWatcher::NetworkWatcher(platform::NetworkChangeSubscription handle,
                               std::shared_ptr<runtime::ConnectionWakeup> context)
    : handle_(std::move(handle)), context_(std::move(context)) {}

NetworkWatcher::~NetworkWatcher() {
    if (!handle_.active()) return;  // moved from
    if (auto stopped = handle_.cancel(); !stopped) {
        log::warn(kTarget,
                  "CancelMibChangeNotify2 failed: {}, leaking Arc to prevent use-after-free",
                  stopped.error());
        // The subscription may still call back with the signal: keep it alive for good.
        // NOLINTNEXTLINE(bugprone-unhandled-exception-at-new): out of memory ends us either way
        new std::shared_ptr<runtime::ConnectionWakeup>(std::move(context_));
    }
    log::info(kTarget, "Network watcher stopped");
}

std::expected<NetworkWatcher, std::string> start_network_watcher(
    std::shared_ptr<runtime::ConnectionWakeup> wakeup) {
    auto handle = platform::NetworkChangeSubscription::start(&on_ip_interface_change, wakeup.get());
    if (!handle) return std::unexpected(std::move(handle.error()));
    log::info(kTarget, "Network watcher started");
    return NetworkWatcher(std::move(*handle), std::move(wakeup));
}

}  // namespace vl::link
