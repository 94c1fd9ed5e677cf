#include "platform/network_change.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace vl::platform {

struct NetworkChangeSubscription::Impl {
    int netlink = -1;
    int stop = -1;
    NetworkChangeCallback callback = nullptr;
    void* context = nullptr;
    std::thread thread;
    // Read into a buffer that exists before the thread starts: the read path never allocates.
    alignas(nlmsghdr) std::uint8_t buffer[16384];

    ~Impl() {
        if (netlink >= 0) ::close(netlink);
        if (stop >= 0) ::close(stop);
    }

    void run() noexcept {
        pollfd fds[2] = {{netlink, POLLIN, 0}, {stop, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            if (fds[0].revents == 0) continue;
            ssize_t got = ::recv(netlink, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got < 0) {
                // An overrun means changes were dropped by the kernel: that is a change too.
                if (errno == ENOBUFS) callback(context);
                continue;
            }
            auto* header = reinterpret_cast<nlmsghdr*>(buffer);
            int left = static_cast<int>(got);
            // The kernel's macros compare the signed length with the header's unsigned one; a
            // signed length is what stops them at the end of a short read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
            for (; NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
                if (header->nlmsg_type == NLMSG_NOOP || header->nlmsg_type == NLMSG_ERROR) continue;
                callback(context);
            }
#pragma GCC diagnostic pop
        }
    }
};

namespace {
std::string failed(const char* call) {
    return fmt::format("{} failed with error {}", call, errno);
}
}  // namespace

void NetworkChangeSubscription::ImplDeleter::operator()(Impl* impl) const noexcept {
    delete impl;
}

std::expected<NetworkChangeSubscription, std::string> NetworkChangeSubscription::start(
    NetworkChangeCallback callback, void* context) {
    std::unique_ptr<Impl, ImplDeleter> impl(new Impl());
    impl->callback = callback;
    impl->context = context;
    impl->netlink = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (impl->netlink < 0) return std::unexpected(failed("socket(AF_NETLINK)"));
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(impl->netlink, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return std::unexpected(failed("bind(NETLINK_ROUTE)"));
    impl->stop = ::eventfd(0, EFD_CLOEXEC);
    if (impl->stop < 0) return std::unexpected(failed("eventfd"));
    try {
        impl->thread = std::thread([raw = impl.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        errno = e.code().value();
        return std::unexpected(failed("pthread_create"));
    }
    NetworkChangeSubscription subscription;
    subscription.impl_ = std::move(impl);
    return subscription;
}

std::expected<void, std::string> NetworkChangeSubscription::cancel() {
    if (!impl_) return {};
    std::uint64_t one = 1;
    if (::write(impl_->stop, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
        std::string error = failed("write(eventfd)");
        // The thread may still call back: it keeps its state for the rest of the process.
        impl_->thread.detach();
        (void)impl_.release();
        return std::unexpected(error);
    }
    impl_->thread.join();
    impl_.reset();
    return {};
}

}  // namespace vl::platform
