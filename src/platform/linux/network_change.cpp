#include "platform/network_change.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace vl::platform {

struct NetworkChangeSubscription::Impl {
    int netlink = -1;
    int wake = -1;  // eventfd: a stop, or a request to say when the queue has been read
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> drain_requested{0};
    std::atomic<std::uint64_t> drained{0};
    NetworkChangeCallback callback = nullptr;
    void* context = nullptr;
    std::thread thread;
    // Read into a buffer that exists before the thread starts: the read path never allocates.
    alignas(nlmsghdr) std::uint8_t buffer[16384];

    ~Impl() {
        if (netlink >= 0) ::close(netlink);
        if (wake >= 0) ::close(wake);
    }

    void run() noexcept {
        pollfd fds[2] = {{netlink, POLLIN, 0}, {wake, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents != 0) {
                std::uint64_t count = 0;
                (void)::read(wake, &count, sizeof count);
                if (stopping.load()) break;
            }
            // Taken before the reads: what they leave behind is then newer than the request.
            const std::uint64_t requested = drain_requested.load();
            read_queue();
            if (drained.load() < requested) publish_drained(requested);
        }
        publish_drained(~std::uint64_t{0});  // nothing more will be read
    }

    // Reads and answers every message queued now.
    void read_queue() noexcept {
        for (;;) {
            ssize_t got = ::recv(netlink, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got < 0) {
                if (errno == EINTR) continue;
                // An overrun means changes were dropped by the kernel: that is a change too.
                if (errno != ENOBUFS) return;
                callback(context);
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

    void publish_drained(std::uint64_t request) noexcept {
        drained.store(request);
        drained.notify_all();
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
    impl->wake = ::eventfd(0, EFD_CLOEXEC);
    if (impl->wake < 0) return std::unexpected(failed("eventfd"));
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

void NetworkChangeSubscription::wait_until_drained() {
    if (!impl_) return;
    const std::uint64_t request = impl_->drain_requested.fetch_add(1) + 1;
    std::uint64_t one = 1;
    if (::write(impl_->wake, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) return;
    for (auto seen = impl_->drained.load(); seen < request; seen = impl_->drained.load())
        impl_->drained.wait(seen);
}

std::expected<void, std::string> NetworkChangeSubscription::cancel() {
    if (!impl_) return {};
    impl_->stopping.store(true);
    std::uint64_t one = 1;
    if (::write(impl_->wake, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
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
