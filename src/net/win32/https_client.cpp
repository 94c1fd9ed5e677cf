/*
 * Performs an HTTPS GET through WinHTTP, following redirects itself and streaming the body to a
 * reader. https_get checks the trust settings, loads the built-in roots when they are chosen, and
 * hands one Transfer the URL. For each hop, Transfer::run parses the URL, opens a connection and a
 * request, applies options through prepare, sends, checks the certificate against the built-in
 * roots when they are chosen, and reads the status. A redirect status with a Location starts the
 * loop again on the resolved address; any other status either fails or goes to read_body, which
 * passes the body through detail::Delivery under the single deadline set when the Transfer is
 * built.
 */
#include "net/https_client.hpp"

// clang-format off
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "common/text.hpp"
#include "net/https_transfer.hpp"
#include "net/win32/built_in_roots.hpp"
#include "platform/win32/wide.hpp"

namespace vl::net {

namespace {

using Clock = std::chrono::steady_clock;
// Winsock's WSAETIMEDOUT code, which fail treats like ERROR_WINHTTP_TIMEOUT.
constexpr DWORD kWsaTimedOut = 10060;

// Lets Internet own any WinHTTP handle; a redirect hop's request and connection are closed, in
// that reverse order, when the loop moves on to the next hop.
struct HandleCloser {
    void operator()(HINTERNET handle) const { ::WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, HandleCloser>;

struct Url {
    std::wstring host;
    // Replaced by the port WinHttpCrackUrl reports, which is 443 when the URL names none.
    INTERNET_PORT port = INTERNET_DEFAULT_HTTPS_PORT;
    std::wstring path;  // path and query
};

std::expected<Url, std::string> parse_https_url(const std::string& url) {
    std::string scheme = url.substr(0, 8);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme != "https://")
        return std::unexpected(std::string("Unsupported protocol: only https is allowed"));
    std::wstring wide = platform::win32::to_wide(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // A length of -1 with a null pointer makes WinHttpCrackUrl point into wide instead of copying,
    // and it sets each length, which bounds the assign calls below.
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts) ||
        parts.nScheme != INTERNET_SCHEME_HTTPS || parts.dwHostNameLength == 0)
        return std::unexpected("URL using bad/illegal format: " + url);
    Url out;
    out.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    out.port = parts.nPort;
    out.path.assign(parts.lpszUrlPath ? parts.lpszUrlPath : L"", parts.dwUrlPathLength);
    if (parts.lpszExtraInfo) out.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (out.path.empty() || out.path.front() != L'/') out.path.insert(0, 1, L'/');
    return out;
}

// A Location header against the address it came from.
std::string resolve_location(const std::string& base, const std::string& location) {
    auto scheme_end = location.find("://");
    if (scheme_end != std::string::npos &&
        location.find_first_of("/?#") > scheme_end)  // a scheme of its own
        return location;
    // A scheme-relative //cdn.example/f takes https.
    if (location.starts_with("//")) return "https:" + location;
    std::size_t origin_end = base.find_first_of("/?#", base.find("://") + 3);
    std::string origin = base.substr(0, origin_end);
    if (location.starts_with("/")) return origin + location;
    std::string path = origin_end == std::string::npos ? "/" : base.substr(origin_end);
    path = path.substr(0, path.find_first_of("?#"));
    return origin + path.substr(0, path.rfind('/') + 1) + location;
}

// Fetches one response header as text, or none when it is absent or unreadable. The first call
// passes no buffer to learn the size in bytes, and only ERROR_INSUFFICIENT_BUFFER with a nonzero
// size means the header exists. The second call fills the buffer and sets size to the bytes
// written without the terminating null, so the resize drops that null.
std::optional<std::wstring> query_header(HINTERNET request, DWORD info) {
    DWORD size = 0;
    ::WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                          &size, WINHTTP_NO_HEADER_INDEX);
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
    std::wstring value(size / sizeof(wchar_t), L'\0');
    if (!::WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                               WINHTTP_NO_HEADER_INDEX))
        return std::nullopt;
    value.resize(size / sizeof(wchar_t));
    return value;
}

// Runs one GET with its redirects against a single deadline; the body reaches the reader through
// delivery_, and received_ counts body bytes for the partial and time-out texts.
class Transfer {
  public:
    // The read buffer is never smaller than the delivery's chunk size, and the request's clock
    // starts here, so opening the session already counts against the deadline.
    Transfer(const HttpsRequest& request, HttpsReader& reader)
        : delivery_(reader, request.chunk_size),
          built_in_roots_(request.trust.roots == HttpsTrust::Roots::BuiltIn),
          stop_fails_(request.stop_fails),
          buffer_(std::max(request.receive_buffer, delivery_.chunk_size())),
          timeout_(request.timeout),
          deadline_(Clock::now() + request.timeout) {}

    std::expected<long, HttpsFailure> run(std::string url) {
        Internet session(::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
        if (!session) return fail("cannot create an HTTPS client");
        // TLS 1.3 is asked for alongside 1.2; if the system refuses that combination the session
        // asks for 1.2 alone, and the result of that second call is not checked.
        DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
        if (!::WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                                sizeof protocols)) {
            protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
            ::WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                               sizeof protocols);
        }
        // Each pass is one hop with fresh connection and request handles; redirects counts the
        // hops already followed.
        for (int redirects = 0;; ++redirects) {
            auto parsed = parse_https_url(url);
            if (!parsed) return std::unexpected(HttpsFailure{parsed.error(), false});
            Internet connection(
                ::WinHttpConnect(session.get(), parsed->host.c_str(), parsed->port, 0));
            if (!connection) return fail("cannot connect");
            Internet request(::WinHttpOpenRequest(
                connection.get(), L"GET", parsed->path.c_str(), nullptr, WINHTTP_NO_REFERER,
                WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
            if (!request) return fail("cannot open the request");
            if (auto error = prepare(request.get())) return *error;
            if (!::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                      WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
                return fail("cannot send the request");
            // Nothing of the answer is read before the certificate has passed.
            if (auto refused = built_in_roots_
                                   ? win32::check_built_in_roots(request.get(), parsed->host)
                                   : std::nullopt)
                return std::unexpected(HttpsFailure{
                    "SSL peer certificate or SSH remote key was not OK: " + *refused, false});
            // Sending and the certificate check have used part of the time, so the waits are cut
            // to what remains before waiting for the response.
            if (auto error = set_timeouts(request.get())) return *error;
            if (!::WinHttpReceiveResponse(request.get(), nullptr))
                return fail("no answer to the request");

            DWORD status = 0;
            DWORD size = sizeof status;
            if (!::WinHttpQueryHeaders(
                    request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                    WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
                return fail("no status in the answer");
            // Only these statuses redirect, and only when a Location header is present; without
            // one the status goes on to the checks below like any other.
            if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
                if (auto location = query_header(request.get(), WINHTTP_QUERY_LOCATION)) {
                    // With kMaxRedirects at N, N hops are followed and the redirect that would
                    // make N+1 fails.
                    if (redirects == detail::kMaxRedirects)
                        return std::unexpected(HttpsFailure{
                            "Number of redirects hit maximum amount: Maximum (" +
                                std::to_string(detail::kMaxRedirects) + ") redirects followed",
                            false});
                    // Resolved against the current URL, so a relative Location keeps this hop's
                    // origin.
                    url = resolve_location(url, platform::win32::to_utf8(*location));
                    continue;
                }
            }
            if (detail::is_failure_status(static_cast<long>(status)))
                return std::unexpected(
                    HttpsFailure{"HTTP response code said error: The requested URL returned "
                                 "error: " +
                                     std::to_string(status),
                                 false});
            // Any status that is neither a followed redirect nor a failure has its body read and
            // is returned on success.
            return read_body(request.get(), static_cast<long>(status));
        }
    }

  private:
    // Passes the status to delivery_.head, then streams the body. Each round renews the time-outs,
    // asks how much has arrived and reads that in buffer-sized pieces, handing each one to
    // delivery_; nothing available marks the end. When Content-Length parsed and the body fell
    // short, e.g. 1000 announced and 600 received, the failure reports 400 bytes remaining;
    // otherwise finish is called and the status returned.
    std::expected<long, HttpsFailure> read_body(HINTERNET request, long status) {
        if (!delivery_.head(status)) return stopped(status);
        std::optional<std::uint64_t> length;
        if (auto text = query_header(request, WINHTTP_QUERY_CONTENT_LENGTH))
            length = common::parse_number<std::uint64_t>(platform::win32::to_utf8(*text));
        for (;;) {
            if (auto error = set_timeouts(request)) return *error;
            DWORD available = 0;
            // Reading only what has arrived keeps a trickling server inside the deadline.
            if (!::WinHttpQueryDataAvailable(request, &available))
                return fail("cannot read the answer");
            if (available == 0) break;
            while (available > 0) {
                DWORD want = static_cast<DWORD>(std::min<std::size_t>(available, buffer_.size()));
                DWORD got = 0;
                if (!::WinHttpReadData(request, buffer_.data(), want, &got))
                    return fail("cannot read the answer");
                // A read that yields nothing ends this batch; the outer loop asks again.
                if (got == 0) break;
                available -= std::min(available, got);
                received_ += got;
                if (!delivery_.deliver(status, std::string_view(buffer_.data(), got)))
                    return stopped(status);
            }
            // Checked after each batch, so a server that keeps sending small amounts still stops
            // at the deadline.
            if (Clock::now() >= deadline_) return timed_out();
        }
        if (length && received_ < *length)
            return std::unexpected(
                HttpsFailure{"Transferred a partial file: transfer closed with " +
                                 std::to_string(*length - received_) + " bytes remaining to read",
                             delivery_.answered()});
        delivery_.finish(status);
        return status;
    }

    // curl's text for a transfer its reader ended.
    std::expected<long, HttpsFailure> stopped(long status) const {
        // By default a reader ending the transfer counts as success with the status; with
        // stop_fails it becomes a failure with its second field true.
        if (!stop_fails_) return status;
        return std::unexpected(HttpsFailure{"Failure writing output to destination", true});
    }

    // With built-in roots, the system's checks for an unknown CA, dates, name and usage are
    // switched off so the handshake completes; check_built_in_roots in run then decides before any
    // of the answer is read.
    std::optional<std::unexpected<HttpsFailure>> prepare(HINTERNET request) {
        if (!built_in_roots_) return prepare_features(request);
        DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                      SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
        if (!::WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags))
            return fail("cannot set the security flags");
        return prepare_features(request);
    }

    std::optional<std::unexpected<HttpsFailure>> prepare_features(HINTERNET request) {
        // Redirects are followed here, each hop's certificate checked like the first.
        DWORD features =
            WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
        if (!::WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features,
                                sizeof features))
            return fail("cannot turn off automatic redirects");
        ::WinHttpSetOption(request, WINHTTP_OPTION_CLIENT_CERT_CONTEXT,
                           WINHTTP_NO_CLIENT_CERT_CONTEXT, 0);
        // The time-outs are set here before sending and renewed before each later wait.
        return set_timeouts(request);
    }

    // Every wait gets what is left of the request's time; the response head has a time-out of
    // its own, without which a silent server holds the request far longer.
    std::optional<std::unexpected<HttpsFailure>> set_timeouts(HINTERNET request) {
        // Example: 1500 ms left sets 1500 ms for resolving, connecting, sending and receiving and
        // for the response head; more than 0x7fffffff ms is clamped to fit the int
        // WinHttpSetTimeouts takes, and no time left fails at once with the time-out text.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        if (left.count() <= 0) return timed_out();
        int ms = static_cast<int>(std::min<long long>(left.count(), 0x7fffffff));
        DWORD value = static_cast<DWORD>(ms);
        if (!::WinHttpSetTimeouts(request, ms, ms, ms, ms) ||
            !::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &value,
                                sizeof value))
            return fail("cannot set the time-outs");
        return std::nullopt;
    }

    std::unexpected<HttpsFailure> timed_out() const {
        return std::unexpected(HttpsFailure{
            "Timeout was reached: Operation timed out after " + std::to_string(timeout_.count()) +
                " milliseconds with " + std::to_string(received_) + " bytes received",
            delivery_.answered()});
    }

    std::unexpected<HttpsFailure> fail(const char* what) const {
        // Read first, before any other call can overwrite the thread's last error.
        DWORD code = ::GetLastError();
        // Wine reports a time-out as WSAETIMEDOUT, Windows as ERROR_WINHTTP_TIMEOUT.
        if (Clock::now() >= deadline_ || code == ERROR_WINHTTP_TIMEOUT || code == kWsaTimedOut)
            return timed_out();
        // Any other error keeps the failing step's text with the system's description of the code.
        return std::unexpected(HttpsFailure{
            std::string(what) + ": " + win32::winhttp_error_text(code), delivery_.answered()});
    }

    detail::Delivery delivery_;
    bool built_in_roots_;
    bool stop_fails_;
    std::vector<char> buffer_;
    std::chrono::milliseconds timeout_;
    Clock::time_point deadline_;
    // Body bytes read so far, reported in the time-out and partial-transfer texts.
    std::uint64_t received_ = 0;
};

}  // namespace

// System roots cannot take an extra CA file here, so that combination fails before any connection
// is made.
std::expected<long, HttpsFailure> https_get(const HttpsRequest& request, HttpsReader& reader) {
    if (request.trust.roots == HttpsTrust::Roots::System && !request.trust.extra_ca_file.empty())
        return std::unexpected(
            HttpsFailure{"a CA file of its own is not supported by this client", false, "", true});
    // The roots are read on first use, before the request's clock starts.
    if (request.trust.roots == HttpsTrust::Roots::BuiltIn) win32::load_built_in_roots();
    return Transfer(request, reader).run(request.url);
}

}  // namespace vl::net
