/*
 * Answers the device's status page and CAN API requests by running blocking HTTP fetches on a
 * pool. fetch_can_api first checks the endpoint's characters and the port, then maps the API port
 * to one of the address's two CAN TCP ports. answer_body runs the job, turns a successful body
 * into a JSON string and passes either kind of failure through as the error text. The short
 * overloads supply the default KelvoAddress and the program's pool.
 */
#include "app/kelvo_commands.hpp"

#include <string_view>

#include "common/json.hpp"

namespace vl::app {
namespace {

constexpr std::size_t MAX_ENDPOINT_BYTES = 128;
constexpr std::string_view ENDPOINT_EXTRA_CHARACTERS = "/-_?=&";

// Sub-paths and a simple query only: nothing that could climb the path, escape a character
// or change the request line.
bool is_valid_endpoint(std::string_view endpoint) {
    // An empty endpoint or one over 128 bytes fails. For example, "status?id=3" passes, "a/../b"
    // fails on the "..", and "a b" fails on the space.
    if (endpoint.empty() || endpoint.size() > MAX_ENDPOINT_BYTES) return false;
    if (endpoint.find("..") != std::string_view::npos) return false;
    for (char c : endpoint) {
        bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && ENDPOINT_EXTRA_CHARACTERS.find(c) == std::string_view::npos)
            return false;
    }
    return true;
}

link::WebTarget web_target(const KelvoAddress& address, std::uint16_t port) {
    return link::web_target(address.host, port, address.timeout);
}

std::uint16_t can_tcp_port(std::uint16_t api_port, const KelvoAddress& address) {
    // Only CAN_PORT_SECOND selects the second TCP port. Any other value, including
    // CAN_PORT_DEFAULT, selects the first, so the API port is validated before it gets here.
    return api_port == link::CAN_PORT_SECOND ? address.can_ports[1] : address.can_ports[0];
}

template <class Job>
asio::awaitable<std::expected<std::string, std::string>> answer_body(Job job,
                                                                     runtime::BlockingPool& pool) {
    // There are two layers of failure, the pool's own error and the fetch's error, and each
    // becomes the answer's error text unchanged.
    auto finished = co_await runtime::run_blocking(std::move(job), pool);
    if (!finished) co_return std::unexpected(std::move(finished.error()));  // "Task failed: {}"
    auto& body = *finished;
    if (!body) co_return std::unexpected(std::move(body.error()));
    // The body is encoded as a JSON string, so the page receives the fetched text quoted rather
    // than parsed.
    co_return common::json_string(*body);
}

}  // namespace

std::string invalid_port_error() {
    return "Invalid port (must be 8080-8081)";
}

link::DeviceRequest status_page_request(const KelvoAddress& address) {
    return link::status_page_request(web_target(address, address.web_port));
}

link::DeviceRequest can_endpoint_request(const std::string& endpoint, std::uint16_t port,
                                         const KelvoAddress& address) {
    return link::can_endpoint_request(web_target(address, can_tcp_port(port, address)), endpoint);
}

std::expected<std::string, std::string> fetch_status_page(const KelvoAddress& address) {
    return link::get_status_page(web_target(address, address.web_port));
}

std::expected<std::string, std::string> fetch_can_endpoint(const std::string& endpoint,
                                                           std::uint16_t port,
                                                           const KelvoAddress& address) {
    return link::get_can_endpoint(web_target(address, can_tcp_port(port, address)), endpoint);
}

// Plain functions, not coroutines: the default address is made here, outside any co_await.
asio::awaitable<std::expected<std::string, std::string>> fetch_kelvo_status() {
    return fetch_kelvo_status(KelvoAddress{}, runtime::default_blocking_pool());
}

asio::awaitable<std::expected<std::string, std::string>> fetch_can_api(
    std::string endpoint, std::optional<std::uint16_t> port) {
    return fetch_can_api(std::move(endpoint), port, KelvoAddress{},
                         runtime::default_blocking_pool());
}

asio::awaitable<std::expected<std::string, std::string>> fetch_kelvo_status(
    KelvoAddress address, runtime::BlockingPool& pool) {
    // Named, not a temporary: g++ 12 destroys a temporary argument of a coroutine call
    // inside co_await twice.
    auto job = [address] { return fetch_status_page(address); };
    // The address is copied into the job, so the job does not depend on this coroutine's frame.
    co_return co_await answer_body(std::move(job), pool);
}

asio::awaitable<std::expected<std::string, std::string>> fetch_can_api(
    std::string endpoint, std::optional<std::uint16_t> port, KelvoAddress address,
    runtime::BlockingPool& pool) {
    // Both checks run before any job is queued, so a rejected request never reaches the pool.
    if (!is_valid_endpoint(endpoint)) co_return std::unexpected(std::string("Invalid endpoint"));
    // An absent port means CAN_PORT_DEFAULT; any value other than the two link ports is refused.
    std::uint16_t api_port = port.value_or(link::CAN_PORT_DEFAULT);
    if (api_port != link::CAN_PORT_DEFAULT && api_port != link::CAN_PORT_SECOND)
        co_return std::unexpected(invalid_port_error());
    // The endpoint is moved into the job after validation, so the job owns the text it sends.
    auto job = [endpoint = std::move(endpoint), api_port, address] {
        return fetch_can_endpoint(endpoint, api_port, address);
    };
    co_return co_await answer_body(std::move(job), pool);
}

}  // namespace vl::app
