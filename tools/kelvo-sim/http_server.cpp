/*
 * A minimal HTTP/1.0 server that answers one request per connection, for the simulated Kelvo web
 * API and for the API of each CAN daemon. serve_one arms a time limit, reads the request with
 * read_request (the head through parse_head, then the body), passes it to a route function, writes
 * the reply with answer, and then drains the socket until the peer closes. web_session routes the
 * status, names, upgrade and flash paths against the shared Kelvo. upload checks a pushed image
 * and records it, and an accepted flash makes the session reboot the simulator once the connection
 * is done. can_session serves the status and config of one CAN daemon.
 */
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "link/kelvo.hpp"
#include "sim.hpp"

namespace kelvo_sim {
namespace {

// read_request gives up once more than this many bytes have come in without the blank line that
// ends the head. The check runs before each read, so the head may go up to one chunk past it.
constexpr std::size_t MAX_HEAD_BYTES = 65536;
// Room for the largest image the program pushes, and a little more to answer on.
constexpr std::size_t MAX_BODY_BYTES = vl::link::MAX_FIRMWARE_SIZE + 1048576;
// serve_one closes the socket when one connection, from the start of reading to the peer's close,
// lasts longer than this.
constexpr auto REQUEST_TIME_LIMIT = std::chrono::seconds(60);

// host is copied from the Host header and is empty when that header is absent;
// content_length_given is set only when Content-Length is present and its whole value parses as a
// number.
struct Request {
    std::string method, target, host;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool content_length_given = false;
    std::size_t content_length = 0;
};

struct Response {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
};

// The reason phrase for the status line; any status not listed gets "Error".
const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Payload Too Large";
        default:
            return "Error";
    }
}

Response not_found() {
    return {404,
            "<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1></body></html>",
            "text/html"};
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Strips spaces and tabs from both ends and a carriage return from the end only, which also drops
// the "\r" of CRLF lines.
std::string trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return std::string(text);
}

// The request line needs at least two spaces. The method comes before the first, the target lies
// between the first and the second, and whatever follows is ignored; for example, "GET /api/status
// HTTP/1.1" gives GET and /api/status. Each later line with a colon becomes a header, lines
// without one are skipped, and a repeated name keeps its last value.
std::optional<Request> parse_head(std::string_view head) {
    Request request;
    std::size_t line_end = head.find('\n');
    std::string first = trimmed(head.substr(0, line_end));
    auto space1 = first.find(' ');
    auto space2 = first.find(' ', space1 + 1);
    if (space1 == std::string::npos || space2 == std::string::npos) return std::nullopt;
    request.method = first.substr(0, space1);
    request.target = first.substr(space1 + 1, space2 - space1 - 1);
    while (line_end != std::string_view::npos) {
        std::size_t start = line_end + 1;
        line_end = head.find('\n', start);
        std::string line = trimmed(head.substr(
            start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start));
        auto colon = line.find(':');
        if (line.empty() || colon == std::string::npos) continue;
        request.headers[lower(line.substr(0, colon))] = trimmed(line.substr(colon + 1));
    }
    request.host = request.headers.count("host") ? request.headers["host"] : "";
    // A value such as "12abc" parses to 12 but leaves content_length_given false, and a non-number
    // throws and is ignored. In both cases read_request reads no further body bytes.
    auto length = request.headers.find("content-length");
    if (length != request.headers.end()) {
        try {
            std::size_t used = 0;
            request.content_length = std::stoull(length->second, &used);
            request.content_length_given = used == length->second.size();
        } catch (...) {
        }
    }
    return request;
}

// Reads one request: its head, then as many body bytes as Content-Length announces (or up to
// the end of the stream when it is missing or too small).
asio::awaitable<std::optional<Request>> read_request(tcp::socket& socket, std::string& problem) {
    std::string data;
    std::size_t head_end = std::string::npos, separator = 0;
    char chunk[16384];
    // Reads in chunks until a blank line ends the head. CRLF CRLF is searched first and a bare LF
    // LF only when that is absent, and separator records how many bytes to skip.
    while (head_end == std::string::npos) {
        if (data.size() > MAX_HEAD_BYTES) {
            problem = "head too long";
            co_return std::nullopt;
        }
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
        if (ec) {
            problem = ec.message();
            co_return std::nullopt;
        }
        data.append(chunk, n);
        head_end = data.find("\r\n\r\n");
        separator = 4;
        if (head_end == std::string::npos) {
            head_end = data.find("\n\n");
            separator = 2;
        }
    }
    // The body starts with the bytes that arrived after the separator in the same reads.
    auto request = parse_head(std::string_view(data).substr(0, head_end));
    if (!request) {
        problem = "bad request line";
        co_return std::nullopt;
    }
    request->body = data.substr(head_end + separator);
    if (request->content_length_given) {
        // Reading stops at the announced length capped at MAX_BODY_BYTES, or at the first error.
        // Because whole chunks are appended, the body can end up longer than wanted; upload later
        // compares its size with Content-Length.
        std::size_t wanted = std::min(request->content_length, MAX_BODY_BYTES);
        while (request->body.size() < wanted) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
            if (ec) break;
            request->body.append(chunk, n);
        }
    }
    co_return request;
}

// Every reply is HTTP/1.0 with "Connection: close". After a full write, only the sending side is
// shut, so the peer sees the end of the reply while serve_one goes on reading.
asio::awaitable<void> answer(tcp::socket& socket, const Response& response) {
    std::string text = fmt::format(
        "HTTP/1.0 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
        response.status, reason(response.status), response.content_type, response.body.size());
    text += response.body;
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text), use_tuple);
    (void)n;
    asio::error_code ignored;
    if (!ec) socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Serves one request on the socket and closes it; `route` makes the answer.
asio::awaitable<void> serve_one(std::shared_ptr<tcp::socket> socket, std::uint16_t logical_port,
                                std::function<Response(Request&)> route) {
    // The handler holds a copy of the socket pointer, which keeps the socket alive until the timer
    // fires or is cancelled. Closing the socket makes a pending read fail, and that ends the read
    // loops.
    asio::steady_timer limit(socket->get_executor());
    limit.expires_after(REQUEST_TIME_LIMIT);
    limit.async_wait([socket](asio::error_code ec) {
        asio::error_code ignored;
        if (!ec) socket->close(ignored);
    });
    std::string problem;
    auto request = co_await read_request(*socket, problem);
    if (!request) {
        say("http {} bad request: {}", logical_port, problem);
        limit.cancel();
        co_return;
    }
    // route gets the request by reference; upload reads its body and headers.
    Response response = route(*request);
    say("http {} {} {} host={} -> {}", logical_port, request->method, request->target,
        request->host, response.status);
    co_await answer(*socket, response);
    // Wait for the peer to close, so the connection ends with an orderly close on both sides.
    char sink[1024];
    // Bytes the peer still sends are thrown away. The loop ends when the peer closes, on an error,
    // or when the time limit closes the socket.
    for (;;) {
        auto [ec, n] = co_await socket->async_read_some(asio::buffer(sink), use_tuple);
        if (ec) break;
    }
    limit.cancel();
}

// The checks run in this order, and each failure returns status 200 with success false and the
// error text: a refusal set over the control connection, a Content-Length that is missing, too
// large or not equal to the body size, an empty body, a missing X-Firmware-SHA256 header, and
// finally a digest mismatch. The header is lowered before it is compared with the lower-case hex
// from sha256_hex.
Response upload(Kelvo& kelvo, Request& request) {
    auto fail = [](std::string error) {
        nlohmann::json doc = {{"success", false}, {"error", error}};
        return Response{200, doc.dump()};
    };
    if (kelvo.refuse_upgrade) return fail(*kelvo.refuse_upgrade);
    if (!request.content_length_given) return fail("missing Content-Length");
    if (request.content_length > MAX_BODY_BYTES) return fail("image too large");
    if (request.body.size() != request.content_length)
        return fail(fmt::format("Content-Length {} does not match the {} bytes received",
                                request.content_length, request.body.size()));
    if (request.body.empty()) return fail("empty image");
    auto claimed = request.headers.find("x-firmware-sha256");
    if (claimed == request.headers.end()) return fail("missing X-Firmware-SHA256");
    std::string actual = sha256_hex(request.body);
    if (lower(claimed->second) != actual) return fail("SHA-256 mismatch");

    // The image may name its version on its first line; else the configured one.
    std::string version = kelvo.options.flash_version.value_or(kelvo.firmware_version);
    // For example, a body starting with "KELVO-FIRMWARE 2.1.0\n" gives the version 2.1.0, with
    // surrounding blanks trimmed.
    const std::string marker = "KELVO-FIRMWARE ";
    if (request.body.starts_with(marker)) {
        auto end = request.body.find('\n');
        version = trimmed(request.body.substr(marker.size(), end - marker.size()));
    }
    // Only the version, size and digest are kept, not the image bytes, and a later upload replaces
    // them.
    kelvo.uploaded = UploadedImage{version, request.body.size(), actual};
    say("upgrade accepted version={} bytes={} sha256={}", version, request.body.size(), actual);
    return {200, nlohmann::json{{"success", true}}.dump()};
}

}  // namespace

// flash lives in the coroutine frame and only route sets it. It is read after serve_one returns,
// which is after the reply has been written and the connection has ended, so the reboot does not
// cut the flash answer short.
Listener::Session web_session(Services& services) {
    return [&services](std::shared_ptr<tcp::socket> socket) -> asio::awaitable<void> {
        Kelvo& kelvo = services.kelvo;
        bool flash = false;
        auto route = [&](Request& request) -> Response {
            // The query string is cut off before the path is matched.
            std::string path = request.target.substr(0, request.target.find('?'));
            bool get = request.method == "GET", post = request.method == "POST";
            if (path == vl::link::STATUS_PATH && get) return {200, kelvo.status_json()};
            if (path == vl::link::USB_NAMES_PATH && get) return {200, kelvo.names_json()};
            if (path == vl::link::UPGRADE_PATH && get) return {200, kelvo.device_info_json()};
            if (path == vl::link::UPGRADE_PATH && post) return upload(kelvo, request);
            // Flashing needs an earlier accepted upload; the request body is only logged.
            if (path == vl::link::FLASH_PATH && post) {
                if (!kelvo.uploaded)
                    return {200,
                            nlohmann::json{{"success", false}, {"error", "no firmware uploaded"}}
                                .dump()};
                say("flash {} version={}", request.body, kelvo.uploaded->version);
                flash = true;
                return {200, nlohmann::json{{"success", true}}.dump()};
            }
            // A known path with another method gets 405; any other path gets the HTML 404 page.
            bool known = path == vl::link::STATUS_PATH || path == vl::link::USB_NAMES_PATH ||
                         path == vl::link::UPGRADE_PATH || path == vl::link::FLASH_PATH;
            if (known) return {405, nlohmann::json{{"error", "method not allowed"}}.dump()};
            return not_found();
        };
        // Named: g++ 12 destroys a temporary argument of a coroutine inside co_await twice.
        std::function<Response(Request&)> handler = route;
        co_await serve_one(socket, vl::link::WEB_PORT, std::move(handler));
        if (flash) {
            // The version is copied before the stored image is cleared, and reboot receives it
            // along with the configured downtime.
            auto version = kelvo.uploaded->version;
            kelvo.uploaded.reset();
            services.reboot(kelvo.options.reboot, version);
        }
    };
}

// index picks the daemon in kelvo.can both for the logged port and for the answers. Only GET on
// the two API paths succeeds, and errors come back as small JSON bodies.
Listener::Session can_session(Kelvo& kelvo, int index) {
    return [&kelvo, index](std::shared_ptr<tcp::socket> socket) -> asio::awaitable<void> {
        auto route = [&](Request& request) -> Response {
            // The daemon is looked up when the request is routed, so the answer shows its state at
            // that moment.
            const CanDaemon& daemon = kelvo.can[static_cast<std::size_t>(index)];
            std::string path = request.target.substr(0, request.target.find('?'));
            if (request.method != "GET") return {405, "{\"error\":\"method not allowed\"}"};
            if (path == "/api/status") return {200, daemon.status_json()};
            if (path == "/api/config") return {200, daemon.config_json()};
            return {404, "{\"error\":\"not found\"}"};
        };
        std::function<Response(Request&)> handler = route;
        co_await serve_one(socket, kelvo.can[static_cast<std::size_t>(index)].api_port,
                           std::move(handler));
    };
}

}  // namespace kelvo_sim
