/*
 * Performs an HTTPS GET over WinHTTP and streams the body to an HttpsReader, deciding server trust
 * itself against the compiled-in roots and following redirects by hand. https_get loads the roots
 * once and hands over to a Transfer. For each hop, the Transfer parses the URL, opens a request
 * with WinHTTP's own certificate checks and redirects turned off, sends it, and verifies the
 * server certificate before receiving the answer. It then either follows a 3xx Location or reads
 * the body. One deadline, fixed when the Transfer is built, bounds the whole transfer, and every
 * wait is given what remains of it. Failures come back as HttpsFailure with a text and a flag
 * taken from whether body bytes had already been delivered.
 */
#include "firmware/https_client.hpp"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>
// clang-format on

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "common/text.hpp"
#include "firmware/trusted_roots.hpp"
#include "platform/os_error.hpp"
#include "platform/win32/wide.hpp"

namespace vl::firmware {

namespace {

using Clock = std::chrono::steady_clock;
// Five redirects are followed; a 3xx with a Location on the sixth request (redirects == 5) fails.
constexpr int kMaxRedirects = 5;
// Winsock's time-out code, which fail() treats like WinHTTP's own time-out error.
constexpr DWORD kWsaTimedOut = 10060;

// Lets unique_ptr close session, connection and request handles with WinHttpCloseHandle; Internet
// owns one such handle.
struct HandleCloser {
    void operator()(HINTERNET handle) const { ::WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, HandleCloser>;

// Messages for codes in WinHTTP's range live in winhttp.dll rather than the system table, so they
// are looked up there with the trailing CR/LF stripped. Any other code goes to the platform's
// generic text. The number is appended either way.
std::string error_text(DWORD code) {
    if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
        wchar_t* buffer = nullptr;
        DWORD length =
            ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             ::GetModuleHandleW(L"winhttp.dll"), code, 0,
                             reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
        // length counts wide characters without the terminator; if FormatMessageW fails, buffer
        // stays null and length is 0, so the text falls back to "WinHTTP error".
        std::wstring message(buffer ? buffer : L"", length);
        if (buffer) ::LocalFree(buffer);
        while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n'))
            message.pop_back();
        return (message.empty() ? std::string("WinHTTP error")
                                : platform::win32::to_utf8(message)) +
               " (os error " + std::to_string(code) + ")";
    }
    return platform::os_error_text(static_cast<int>(code));
}

// The built-in roots as an in-memory store and a chain engine that builds chains to those
// roots alone; made once, kept for the life of the process.
struct TrustedRoots {
    // Both handles are made once and kept for the process lifetime; error is set whenever engine
    // stays null, and every certificate check then returns it.
    HCERTSTORE store = nullptr;
    HCERTCHAINENGINE engine = nullptr;
    std::string error;
};

// Splits the PEM bundle on its BEGIN/END markers and decodes each block on its own. A block that
// fails to decode or add is skipped rather than ending the load. Loading fails only when no root
// at all was added.
TrustedRoots load_trusted_roots() {
    TrustedRoots roots;
    roots.store =
        ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    if (!roots.store) {
        roots.error = "cannot create the root store: " + error_text(::GetLastError());
        return roots;
    }
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    std::string_view pem = trusted_roots_pem();
    int added = 0;
    // at is moved past each END marker, so the next search starts after the block just read; a
    // BEGIN without a matching END stops the scan.
    for (std::size_t at = pem.find(kBegin); at != std::string_view::npos;
         at = pem.find(kBegin, at)) {
        std::size_t end = pem.find(kEnd, at);
        if (end == std::string_view::npos) break;
        end += kEnd.size();
        std::string_view block = pem.substr(at, end - at);
        at = end;
        // The first call only reports the DER size; the second fills the buffer and leaves in size
        // the length handed on to the store.
        DWORD size = 0;
        if (!::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                                    CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
            continue;
        std::vector<BYTE> der(size);
        if (!::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                                    CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr))
            continue;
        // With CERT_STORE_ADD_USE_EXISTING, a root repeated in the bundle succeeds without a
        // second copy and still counts as added.
        if (::CertAddEncodedCertificateToStore(roots.store, X509_ASN_ENCODING, der.data(), size,
                                               CERT_STORE_ADD_USE_EXISTING, nullptr))
            ++added;
    }
    if (added == 0) {
        roots.error = "no built-in root certificate could be read";
        return roots;
    }
    CERT_CHAIN_ENGINE_CONFIG config{};
    // Wine's crypt32 takes only the Windows 7 size of the structure; Windows takes both.
    config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
    // hExclusiveRoot makes the engine build chains only to these roots, ignoring the system's root
    // stores.
    config.hExclusiveRoot = roots.store;
    if (!::CertCreateCertificateChainEngine(&config, &roots.engine)) {
        roots.engine = nullptr;
        roots.error = "cannot create the chain engine: " + error_text(::GetLastError());
    }
    return roots;
}

// A function-local static is initialised once even with concurrent callers; a failed load is kept
// too, so every later request reports the same error.
const TrustedRoots& trusted_roots() {
    static const TrustedRoots roots = load_trusted_roots();
    return roots;
}

// Whether the server's certificate leads to one of the built-in roots and names `host`.
// WinHTTP was told to accept any certificate; this is the only check.
std::optional<std::string> check_server_certificate(HINTERNET request, const std::wstring& host) {
    // An engine exists only if the store opened and held at least one root.
    const TrustedRoots& roots = trusted_roots();
    if (!roots.engine) return roots.error;
    PCCERT_CONTEXT leaf = nullptr;
    DWORD size = sizeof leaf;
    if (!::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &leaf, &size) || !leaf)
        return "no server certificate: " + error_text(::GetLastError());
    // The queried leaf context belongs to this function and is freed on every return path.
    std::unique_ptr<const CERT_CONTEXT, decltype(&::CertFreeCertificateContext)> leaf_guard(
        leaf, ::CertFreeCertificateContext);

    // The chain must allow server authentication as its extended key usage.
    LPSTR server_auth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = server_auth;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // Intermediates come from the store attached to the leaf, which holds what the server sent;
    // with AIA fetching off, a server that omits an intermediate fails here instead of causing a
    // download.
    if (!::CertGetCertificateChain(roots.engine, leaf, nullptr, leaf->hCertStore, &para,
                                   CERT_CHAIN_DISABLE_AIA, nullptr, &chain))
        return "cannot build the certificate chain: " + error_text(::GetLastError());
    std::unique_ptr<const CERT_CHAIN_CONTEXT, decltype(&::CertFreeCertificateChain)> chain_guard(
        chain, ::CertFreeCertificateChain);

    // Any bit in the chain's trust error status refuses the server, its value placed in the text.
    if (chain->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR)
        return "certificate chain not trusted (trust error " +
               std::to_string(chain->TrustStatus.dwErrorStatus) + ")";
    // The SSL policy of some systems passes a partial chain: the chain must end at a root of
    // ours.
    if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0)
        return std::string("empty certificate chain");
    // The last element of the first simple chain is its top certificate, which must match a
    // certificate in the built-in store exactly (CERT_FIND_EXISTING).
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    PCCERT_CONTEXT top = simple->rgpElement[simple->cElement - 1]->pCertContext;
    PCCERT_CONTEXT match = ::CertFindCertificateInStore(roots.store, X509_ASN_ENCODING, 0,
                                                        CERT_FIND_EXISTING, top, nullptr);
    if (!match) return std::string("certificate chain does not end at a built-in root");
    ::CertFreeCertificateContext(match);

    // Chain trust is settled above; the SSL policy here checks the certificate against the host
    // name as a server certificate.
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status))
        return "cannot check the certificate: " + error_text(::GetLastError());
    // dwError carries the policy's reason, such as a name mismatch, turned into text by
    // error_text.
    if (status.dwError != 0)
        return "certificate refused for " + platform::win32::to_utf8(host) + ": " +
               error_text(status.dwError);
    return std::nullopt;
}

// port starts at 443 but parse_https_url overwrites it with WinHttpCrackUrl's value, which is 443
// when the URL names no port.
struct Url {
    std::wstring host;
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
    // The query string follows the path, since the request is opened with both together.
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
    // A scheme-relative address keeps https.
    if (location.starts_with("//")) return "https:" + location;
    std::size_t origin_end = base.find_first_of("/?#", base.find("://") + 3);
    std::string origin = base.substr(0, origin_end);
    if (location.starts_with("/")) return origin + location;
    std::string path = origin_end == std::string::npos ? "/" : base.substr(origin_end);
    path = path.substr(0, path.find_first_of("?#"));
    return origin + path.substr(0, path.rfind('/') + 1) + location;
}

// The first call has no buffer and, when the header exists, fails with ERROR_INSUFFICIENT_BUFFER
// and the byte size including the terminator; any other outcome yields nullopt. The second call
// sets size to the bytes without the terminator, hence the resize.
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

class Transfer {
  public:
    // A chunk_size of 0 means 8192, and the receive buffer is never smaller than one chunk. The
    // deadline starts here, so it covers connecting, every redirect and the whole body.
    Transfer(const HttpsRequest& request, HttpsReader& reader)
        : reader_(reader),
          chunk_size_(request.chunk_size ? request.chunk_size : 8192),
          buffer_(std::max(request.receive_buffer, chunk_size_)),
          timeout_(request.timeout),
          deadline_(Clock::now() + request.timeout) {}

    std::expected<long, HttpsFailure> run(std::string url) {
        Internet session(::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
        if (!session) return fail("cannot create an HTTPS client");
        // TLS 1.3 is asked for alongside 1.2; if the system rejects the combined value, 1.2 alone
        // is set instead.
        DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
        if (!::WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                                sizeof protocols)) {
            protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
            ::WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                               sizeof protocols);
        }
        // Each hop gets a fresh connection and request; url is replaced by the resolved Location
        // before the loop repeats.
        for (int redirects = 0;; ++redirects) {
            auto parsed = parse_https_url(url);
            // A bad or non-https address, including one reached by a redirect, fails directly,
            // without fail()'s time-out handling.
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
            if (auto refused = check_server_certificate(request.get(), parsed->host))
                return std::unexpected(HttpsFailure{
                    "SSL peer certificate or SSH remote key was not OK: " + *refused, false});
            // Time-outs are set again after the certificate check, because building the chain used
            // up part of the deadline.
            if (auto error = set_timeouts(request.get())) return *error;
            if (!::WinHttpReceiveResponse(request.get(), nullptr))
                return fail("no answer to the request");

            DWORD status = 0;
            DWORD size = sizeof status;
            if (!::WinHttpQueryHeaders(
                    request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                    WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
                return fail("no status in the answer");
            // A 3xx without a Location header falls through and is read like any other status with
            // its body.
            if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
                if (auto location = query_header(request.get(), WINHTTP_QUERY_LOCATION)) {
                    if (redirects == kMaxRedirects)
                        return std::unexpected(
                            HttpsFailure{"Number of redirects hit maximum amount: Maximum (5) "
                                         "redirects followed",
                                         false});
                    url = resolve_location(url, platform::win32::to_utf8(*location));
                    continue;
                }
            }
            // Error statuses fail before any body byte reaches the reader.
            if (status >= 400)
                return std::unexpected(
                    HttpsFailure{"HTTP response code said error: The requested URL returned "
                                 "error: " +
                                     std::to_string(status),
                                 false});
            return read_body(request.get(), static_cast<long>(status));
        }
    }

  private:
    // Content-Length is optional: without it, or if it does not parse, the body simply ends when
    // no more data is available; with it, a short body fails. Each round asks what has arrived,
    // reads it in buffer-sized pieces, then checks the deadline.
    std::expected<long, HttpsFailure> read_body(HINTERNET request, long status) {
        std::optional<std::uint64_t> length;
        if (auto text = query_header(request, WINHTTP_QUERY_CONTENT_LENGTH))
            length = common::parse_number<std::uint64_t>(platform::win32::to_utf8(*text));
        for (;;) {
            if (auto error = set_timeouts(request)) return *error;
            DWORD available = 0;
            // Reading only what has arrived keeps a trickling server inside the deadline.
            if (!::WinHttpQueryDataAvailable(request, &available))
                return fail("cannot read the answer");
            // Zero available bytes marks the end of the body.
            if (available == 0) break;
            while (available > 0) {
                DWORD want = static_cast<DWORD>(std::min<std::size_t>(available, buffer_.size()));
                DWORD got = 0;
                if (!::WinHttpReadData(request, buffer_.data(), want, &got))
                    return fail("cannot read the answer");
                if (got == 0) break;
                available -= std::min(available, got);
                // The reader asked to stop, so the transfer ends early as a success carrying the
                // status.
                if (!deliver(status, std::string_view(buffer_.data(), got))) return status;
            }
            if (Clock::now() >= deadline_) return timed_out();
        }
        // For example, a Content-Length of 1000 with 600 bytes received reports 400 bytes
        // remaining.
        if (length && received_ < *length)
            return std::unexpected(
                HttpsFailure{"Transferred a partial file: transfer closed with " +
                                 std::to_string(*length - received_) + " bytes remaining to read",
                             body_started_});
        // A body with no bytes still reports its status to the reader, once.
        if (!status_given_) reader_.on_status(status);
        return status;
    }

    // Reports the status once, before the first chunk, then splits data into chunk_size pieces:
    // 20000 bytes with chunks of 8192 arrive as 8192, 8192 and 3616. Returns false as soon as the
    // reader declines either call.
    bool deliver(long status, std::string_view data) {
        body_started_ = true;
        received_ += data.size();
        if (!status_given_) {
            status_given_ = true;
            if (!reader_.on_status(status)) return false;
        }
        for (std::size_t done = 0; done < data.size(); done += chunk_size_)
            if (!reader_.on_chunk(data.substr(done, chunk_size_))) return false;
        return true;
    }

    std::optional<std::unexpected<HttpsFailure>> prepare(HINTERNET request) {
        // WinHTTP's own certificate checks are turned off, so the handshake completes and
        // check_server_certificate decides against the built-in roots.
        DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                      SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
        if (!::WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags))
            return fail("cannot set the security flags");
        // Redirects are followed here, each hop's certificate checked like the first.
        DWORD features =
            WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
        if (!::WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features,
                                sizeof features))
            return fail("cannot turn off automatic redirects");
        ::WinHttpSetOption(request, WINHTTP_OPTION_CLIENT_CERT_CONTEXT,
                           WINHTTP_NO_CLIENT_CERT_CONTEXT, 0);
        return set_timeouts(request);
    }

    // Every wait gets what is left of the request's time; the response head has a time-out of
    // its own, without which a silent server holds the request far longer.
    std::optional<std::unexpected<HttpsFailure>> set_timeouts(HINTERNET request) {
        // With 3000 ms left, resolve, connect, send, receive and the response head each get 3000
        // ms; the cap keeps the value within int range.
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
            body_started_});
    }

    // The last error is read first, before any other call can overwrite it. Once the deadline has
    // passed, every failure is reported as a time-out, whatever its code.
    std::unexpected<HttpsFailure> fail(const char* what) const {
        DWORD code = ::GetLastError();
        // Wine reports a time-out as WSAETIMEDOUT, Windows as ERROR_WINHTTP_TIMEOUT.
        if (Clock::now() >= deadline_ || code == ERROR_WINHTTP_TIMEOUT || code == kWsaTimedOut)
            return timed_out();
        return std::unexpected(
            HttpsFailure{std::string(what) + ": " + error_text(code), body_started_});
    }

    HttpsReader& reader_;
    std::size_t chunk_size_;
    std::vector<char> buffer_;
    std::chrono::milliseconds timeout_;
    Clock::time_point deadline_;
    // Counts bytes handed to the reader, for the partial-file and time-out texts.
    std::uint64_t received_ = 0;
    // Makes sure on_status is called exactly once, either before the first chunk or at the end.
    bool status_given_ = false;
    // Set by the first delivered byte and carried in later failures.
    bool body_started_ = false;
};

}  // namespace

std::expected<long, HttpsFailure> https_get(const HttpsRequest& request, HttpsReader& reader) {
    // The roots are read on first use, before the request's clock starts.
    (void)trusted_roots();
    return Transfer(request, reader).run(request.url);
}

// Adds a reason phrase only for the 1xx to 3xx codes in the table; 302 gives "302 Found", while
// 404 or any unlisted code gives just the number.
std::string http_status_text(long status) {
    static constexpr std::pair<long, const char*> kPhrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
    };
    std::string text = std::to_string(status);
    for (const auto& [code, phrase] : kPhrases)
        if (code == status) return text + " " + phrase;
    return text;
}

}  // namespace vl::firmware
