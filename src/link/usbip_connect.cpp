#include "link/usbip_connect.hpp"

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "platform/os_error.hpp"
#include "runtime/deadline.hpp"

namespace vl::link {

namespace {

using asio::ip::tcp;
constexpr auto kConnectTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Tries the addresses in turn and answers the last failure. asio opens its sockets without
// close-on-exec on Linux, so each one is opened here, with it: a program that the process
// starts must not hold the connection to the Kelvo.
asio::awaitable<std::error_code> connect_any(tcp::socket& socket,
                                             const tcp::resolver::results_type& endpoints) {
#ifdef _WIN32
    auto [error, endpoint] = co_await asio::async_connect(socket, endpoints, kConnectTuple);
    co_return error;
#else
    std::error_code last = asio::error::not_found;
    for (const auto& entry : endpoints) {
        const auto endpoint = entry.endpoint();
        std::error_code ignored;
        socket.close(ignored);
        int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC,
                          endpoint.protocol().protocol());
        if (fd < 0) {
            last = std::error_code(errno, asio::error::get_system_category());
            continue;
        }
        socket.assign(endpoint.protocol(), fd, last);
        if (last) {
            ::close(fd);
            continue;
        }
        auto [error] = co_await socket.async_connect(endpoint, kConnectTuple);
        if (!error) co_return error;
        // Closed meanwhile: the time ran out.
        if (!socket.is_open()) co_return asio::error::operation_aborted;
        last = error;
    }
    co_return last;
#endif
}

}  // namespace

asio::awaitable<TcpConnectOutcome> connect_within(const std::string& host, std::uint16_t port,
                                                  std::chrono::milliseconds timeout) {
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    tcp::resolver resolver(executor);
    auto attempt = [&]() -> asio::awaitable<std::error_code> {
        // An address literal resolves to itself. Skipping the resolver matters to an idle
        // program: asio resolves on a thread of its own, which the device-name lookup of every
        // connected cycle would wake.
        std::string service = std::to_string(port);
        std::error_code not_literal;
        const auto address = asio::ip::make_address(host, not_literal);
        if (!not_literal)
            co_return co_await connect_any(
                socket,
                tcp::resolver::results_type::create(tcp::endpoint(address, port), host, service));
        auto [resolve_error, endpoints] =
            co_await resolver.async_resolve(host, service, kConnectTuple);
        if (resolve_error) co_return resolve_error;
        co_return co_await connect_any(socket, endpoints);
    };
    auto expire = [&] {
        resolver.cancel();
        std::error_code ignored;
        socket.close(ignored);
    };
    auto outcome = co_await runtime::within(attempt(), timeout, expire);
    TcpConnectOutcome result;
    if (!outcome) co_return result;
    if (*outcome) {
        result.error = *outcome;
        co_return result;
    }
    result.socket.emplace(std::move(socket));
    co_return result;
}

asio::awaitable<std::expected<tcp::socket, std::string>> connect_usbip(
    std::string host, std::uint16_t port, std::chrono::milliseconds timeout) {
    std::string address = fmt::format("{}:{}", host, port);
    auto connected = co_await connect_within(host, port, timeout);
    if (connected.socket) co_return std::move(*connected.socket);
    if (!connected.error)
        co_return std::unexpected(fmt::format("Connection to {} timed out", address));
    co_return std::unexpected(fmt::format("Failed to connect to {}: {}", address,
                                          platform::os_error_text(connected.error)));
}

}  // namespace vl::link
