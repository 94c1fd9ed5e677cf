#pragma once
// Wakes the connection task at once when the PC's network changes: every change of an IP
// interface fires the ConnectionWakeup.
#include <expected>
#include <memory>
#include <string>

#include "platform/network_change.hpp"
#include "runtime/wakeup.hpp"

namespace vl::link {

class NetworkWatcher {
  public:
    NetworkWatcher(platform::NetworkChangeSubscription handle,
                   std::shared_ptr<runtime::ConnectionWakeup> context);
    NetworkWatcher(NetworkWatcher&&) noexcept = default;
    NetworkWatcher& operator=(NetworkWatcher&&) = delete;
    // Stops the notifications, then lets go of the signal.
    ~NetworkWatcher();

    // For tests: returns once every change the system had reported before the call has fired
    // the signal.
    void wait_until_drained() { handle_.wait_until_drained(); }

  private:
    platform::NetworkChangeSubscription handle_;
    std::shared_ptr<runtime::ConnectionWakeup> context_;
};

// Answers the running watcher, or the error text of the subscription.
std::expected<NetworkWatcher, std::string> start_network_watcher(
    std::shared_ptr<runtime::ConnectionWakeup> wakeup);

}  // namespace vl::link
