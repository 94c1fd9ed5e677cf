#include "net/https_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <memory>

#include "net/https_transfer.hpp"
#include "net/linux/root_set.hpp"
#include "net/trusted_roots.hpp"

namespace vl::net {

namespace {

struct Transfer {
    detail::Delivery delivery;
    CURL* curl;
};

long response_code(CURL* curl) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// The blank line that ends a head. Only a 2xx head is the final answer's here: curl follows a
// 3xx with a Location and fails a 4xx or 5xx itself, and a 1xx has another head after it.
std::size_t on_header(char* data, std::size_t, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::string_view line(data, count);
    if (line != "\r\n" && line != "\n") return count;
    long status = response_code(t.curl);
    if (status < 200 || status >= 300) return count;
    return t.delivery.head(status) ? count : 0;
}

std::size_t on_write(char* data, std::size_t, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    // Any value but `count` makes curl end the transfer with a write error.
    return t.delivery.deliver(response_code(t.curl), {data, count}) ? count : 0;
}

CURLcode add_built_in_roots(CURL*, void* ssl_ctx, void*) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    if (!store || !built_in_root_set().trust_in(store)) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

// curl opens its sockets without close-on-exec; a program started during a transfer must not
// hold the connection.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

void trust(CURL* curl, const HttpsTrust& trust) {
    if (trust.roots == HttpsTrust::Roots::System) {
        if (!trust.extra_ca_file.empty())
            curl_easy_setopt(curl, CURLOPT_CAINFO, trust.extra_ca_file.c_str());
        return;
    }
    // A libcurl on another TLS library has no context hook: it parses the bundle itself.
    if (curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, add_built_in_roots) != CURLE_OK) {
        std::string_view roots = trusted_roots_pem();
        curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);  // curl keeps the blob itself
    }
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
}

}  // namespace

std::expected<long, HttpsFailure> https_get(const HttpsRequest& request, HttpsReader& reader) {
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(
        initialised ? curl_easy_init() : nullptr, curl_easy_cleanup);
    if (!handle)
        return std::unexpected(HttpsFailure{"cannot create an HTTPS client", false, "", true});
    CURL* curl = handle.get();
    Transfer transfer{{reader, request.chunk_size}, curl};
    char error[CURL_ERROR_SIZE] = {};

    trust(curl, request.trust);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(detail::kMaxRedirects));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);  // the 4xx and 5xx rule
    curl_easy_setopt(
        curl, CURLOPT_BUFFERSIZE,
        static_cast<long>(std::max(request.receive_buffer, transfer.delivery.chunk_size())));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    // A proxy's answer to CONNECT is no head of the server's.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);

    CURLcode code = curl_easy_perform(curl);
    const bool stopped = code == CURLE_WRITE_ERROR && transfer.delivery.stopped();
    if (code != CURLE_OK && (!stopped || request.stop_fails)) {
        std::string description = curl_easy_strerror(code);
        if (*error) description += std::string(": ") + error;
        return std::unexpected(
            HttpsFailure{std::move(description), transfer.delivery.answered(), error});
    }
    long status = response_code(curl);
    transfer.delivery.finish(status);
    return status;
}

}  // namespace vl::net
