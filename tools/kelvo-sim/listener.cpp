/*
 * Runs one TCP service that can be stopped and restarted. start binds and listens, then spawns an
 * accept loop tagged with a fresh generation number. Each accepted socket goes into a shared set
 * and is handed to the Session coroutine, which removes and closes it when the session ends. stop
 * closes the acceptor and bumps the generation so any older loop quits, then shuts down every
 * tracked socket.
 */
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "sim.hpp"

namespace kelvo_sim {

Listener::Listener(asio::io_context& io, std::string name, tcp::endpoint endpoint, Session session)
    : io_(io), name_(std::move(name)), endpoint_(endpoint), session_(std::move(session)) {}

std::expected<void, std::string> Listener::start() {
    if (acceptor_) return {};
    asio::error_code ec;
    tcp::acceptor acceptor(io_);
    acceptor.open(endpoint_.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint_, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // With a port of 0, endpoint_ now holds the port the system chose, so port() and every later
    // restart use that number.
    if (!ec) endpoint_ = acceptor.local_endpoint(ec);  // a port of 0 becomes the one given
    if (ec)
        return std::unexpected(fmt::format("{} on {}: {}", name_, endpoint_.port(), ec.message()));
    // The acceptor is stored only after every step has succeeded, so a failure leaves the listener
    // stopped and start can be tried again.
    acceptor_.emplace(std::move(acceptor));
    asio::co_spawn(io_, accept_loop(++generation_), asio::detached);
    return {};
}

void Listener::stop() {
    if (!acceptor_) return;
    asio::error_code ec;
    acceptor_->close(ec);
    acceptor_.reset();
    ++generation_;
    for (const auto& socket : sessions_) {
        socket->shutdown(tcp::socket::shutdown_both, ec);
        socket->close(ec);
    }
    sessions_.clear();
}

asio::awaitable<void> Listener::accept_loop(std::uint64_t generation) {
    using asio::experimental::as_tuple;
    while (acceptor_ && generation == generation_) {
        auto [ec, socket] = co_await acceptor_->async_accept(as_tuple(asio::use_awaitable));
        // The generation is checked again after the wait, because stop, and perhaps a new start,
        // may have run in the meantime.
        if (ec || generation != generation_) co_return;
        auto shared = std::make_shared<tcp::socket>(std::move(socket));
        sessions_.insert(shared);
        // Capturing shared keeps the socket alive until the session ends, even after stop has
        // emptied the set.
        auto run = [this, shared]() -> asio::awaitable<void> {
            try {
                co_await session_(shared);
            } catch (const std::exception& e) {
                say("{} session failed: {}", name_, e.what());
            }
            sessions_.erase(shared);
            asio::error_code ignored;
            shared->close(ignored);
        };
        asio::co_spawn(io_, run, asio::detached);
    }
}

}  // namespace kelvo_sim
