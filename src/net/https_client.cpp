#include "net/https_client.hpp"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "net/https_transfer.hpp"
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

std::size_t on_write(char* data, std::size_t, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    // Any value but `count` makes curl end the transfer with a write error.
    return t.delivery.deliver(response_code(t.curl), {data, count}) ? count : 0;
}

// Parsing the built-in bundle costs tens of milliseconds; it is done once per process and each
// connection's TLS context is given the parsed certificates. Kept for the process's lifetime:
// a request on a detached thread may still use them while the process exits.
const std::vector<X509*>& parsed_roots() {
    static const auto* roots = [] {
        auto* out = new std::vector<X509*>;
        std::string_view pem = trusted_roots_pem();
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        if (!bio) return out;
        STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        if (!infos) return out;
        for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
            X509_INFO* info = sk_X509_INFO_value(infos, i);
            if (info->x509 && X509_up_ref(info->x509) == 1) out->push_back(info->x509);
        }
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
        return out;
    }();
    return *roots;
}

CURLcode add_built_in_roots(CURL*, void* ssl_ctx, void*) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    if (!store) return CURLE_SSL_CACERT_BADFILE;
    for (X509* root : parsed_roots())
        if (X509_STORE_add_cert(store, root) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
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
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);

    CURLcode code = curl_easy_perform(curl);
    const bool stopped = code == CURLE_WRITE_ERROR && transfer.delivery.stopped();
    if (code != CURLE_OK && (!stopped || request.stop_fails)) {
        std::string description = curl_easy_strerror(code);
        if (*error) description += std::string(": ") + error;
        return std::unexpected(
            HttpsFailure{std::move(description), transfer.delivery.body_started(), error});
    }
    long status = response_code(curl);
    transfer.delivery.finish(status);
    return status;
}

}  // namespace vl::net
