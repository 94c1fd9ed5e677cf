// NotifyIpInterfaceChange for IPv4 and IPv6 interfaces; Windows calls back on a thread of its
// own, which only forwards to the subscriber's callback.
#include "platform/network_change.hpp"

#include <fmt/format.h>

#include "platform/win32/ip_notify.hpp"

namespace vl::platform {

namespace win32 {
IpNotifyCalls& ip_notify_calls() {
    static IpNotifyCalls calls;
    return calls;
}
}  // namespace win32

namespace {

// What Windows gets as the caller context.
struct Target {
    NetworkChangeCallback callback = nullptr;
    void* context = nullptr;
};

// Every kind of change of every interface counts the same.
void NETIOAPI_API_ on_ip_interface_change(PVOID context, PMIB_IPINTERFACE_ROW,
                                          MIB_NOTIFICATION_TYPE) {
    auto* target = static_cast<Target*>(context);
    target->callback(target->context);
}

}  // namespace

struct NetworkChangeSubscription::Impl {
    HANDLE handle = nullptr;
    Target target;
};

void NetworkChangeSubscription::ImplDeleter::operator()(Impl* impl) const noexcept {
    delete impl;
}

std::expected<NetworkChangeSubscription, std::string> NetworkChangeSubscription::start(
    NetworkChangeCallback callback, void* context) {
    std::unique_ptr<Impl, ImplDeleter> impl(new Impl());
    impl->target = Target{callback, context};
    const DWORD result = win32::ip_notify_calls().notify(AF_UNSPEC, &on_ip_interface_change,
                                                         &impl->target, FALSE, &impl->handle);
    if (result != NO_ERROR)
        return std::unexpected(fmt::format("NotifyIpInterfaceChange failed with error {}", result));
    NetworkChangeSubscription subscription;
    subscription.impl_ = std::move(impl);
    return subscription;
}

// Windows calls back straight from its own thread: no queue of ours to wait for.
void NetworkChangeSubscription::wait_until_drained() {}

// The error is the code of CancelMibChangeNotify2 as an unsigned decimal number.
std::expected<void, std::string> NetworkChangeSubscription::cancel() {
    if (!impl_) return {};
    const DWORD result = win32::ip_notify_calls().cancel(impl_->handle);
    if (result != NO_ERROR) {
        // Windows may still call back with this record: it stays for the rest of the process.
        (void)impl_.release();
        return std::unexpected(fmt::format("{}", result));
    }
    impl_.reset();
    return {};
}

}  // namespace vl::platform
