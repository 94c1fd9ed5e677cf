/*
 * Runs one blocking HTTPS GET on its own libcurl easy handle and feeds the answer to an
 * HttpsReader. A Transfer record, handed to curl as write data, links the write callback to the
 * reader. The status is given on the first body write, or after the transfer when no body came.
 * Trust comes from the built-in PEM bundle: it is parsed once and added to each connection's TLS
 * context through a context hook, or handed to curl as a CA blob when the hook is refused.
 */
#include "firmware/https_client.hpp"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <vector>

#include "firmware/trusted_roots.hpp"

namespace vl::firmware {

namespace {

// Per-call state shared by https_get and on_write: status_given keeps on_status to one call,
// body_started decides HttpsFailure::during_body, and stopped tells a reader's stop apart from a
// real write error.
struct Transfer {
    HttpsReader& reader;
    CURL* curl;
    std::size_t chunk_size;
    bool status_given = false;
    bool body_started = false;
    bool stopped = false;
};

bool give_status(Transfer& t) {
    // Set before asking the reader, so a refused status is not asked again after the transfer.
    t.status_given = true;
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    return t.reader.on_status(status);
}

// The size argument is unused because libcurl passes 1 for it in write callbacks.
std::size_t on_write(char* data, std::size_t, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    t.body_started = true;
    // Any value but `count` makes curl end the transfer with a write error.
    if (!t.status_given && !give_status(t)) {
        t.stopped = true;
        return 0;
    }
    // Example: 20000 bytes with a chunk size of 8192 reach the reader as 8192, 8192 and 3616.
    for (std::size_t done = 0; done < count;) {
        std::size_t n = std::min(t.chunk_size, count - done);
        if (!t.reader.on_chunk({data + done, n})) {
            t.stopped = true;
            return 0;
        }
        done += n;
    }
    return count;
}

// Parsing the built-in bundle costs tens of milliseconds; it is done once per process and each
// connection's TLS context is given the parsed certificates. Kept for the process's lifetime:
// a request on a detached thread may still use them while the process exits.
const std::vector<X509*>& parsed_roots() {
    // Function-local static initialisation runs once even with concurrent callers; if the bundle
    // cannot be read, the vector stays empty and the hook adds nothing.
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
            // The extra reference keeps each certificate alive after sk_X509_INFO_pop_free below
            // frees the info entries.
            if (info->x509 && X509_up_ref(info->x509) == 1) out->push_back(info->x509);
        }
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
        return out;
    }();
    return *roots;
}

// libcurl calls this with the connection's SSL_CTX before the handshake; any failure here ends the
// connection with CURLE_SSL_CACERT_BADFILE.
CURLcode add_built_in_roots(CURL*, void* ssl_ctx, void*) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    if (!store) return CURLE_SSL_CACERT_BADFILE;
    for (X509* root : parsed_roots())
        if (X509_STORE_add_cert(store, root) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

void global_init() {
    static std::once_flag once;
    // curl_global_init must not run concurrently, so std::call_once guards it across threads.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::expected<long, HttpsFailure> https_get(const HttpsRequest& request, HttpsReader& reader) {
    global_init();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) return std::unexpected(HttpsFailure{"cannot create an HTTPS client", false});
    CURL* curl = handle.get();
    // A zero chunk size falls back to 8192; without that, on_write would step by 0 and never
    // finish.
    Transfer transfer{reader, curl, request.chunk_size ? request.chunk_size : 8192};
    char error[CURL_ERROR_SIZE] = {};

    std::string_view roots = trusted_roots_pem();
    // With CURL_BLOB_NOCOPY curl reads the bundle's own memory, so that memory must stay valid
    // until the handle is cleaned up.
    curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
    // A libcurl on another TLS library has no context hook: it parses the bundle itself.
    const bool hooked =
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, add_built_in_roots) == CURLE_OK;

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // Both the first URL and every redirect are held to https.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    if (!hooked) curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    // Clearing the default CA file and directory leaves the built-in roots as the only trust.
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A 4xx or 5xx answer makes curl_easy_perform fail, so it comes back as an HttpsFailure, not a
    // status.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE,
                     static_cast<long>(std::max(request.receive_buffer, transfer.chunk_size)));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);

    CURLcode code = curl_easy_perform(curl);
    // A write error caused by the reader answering false counts as success; every other curl error
    // becomes a failure, with curl's detail text appended when it wrote one.
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.stopped)) {
        std::string description = curl_easy_strerror(code);
        if (*error) description += std::string(": ") + error;
        return std::unexpected(HttpsFailure{std::move(description), transfer.body_started});
    }
    // No write callback ran (empty body), so the reader gets the status here; its answer is
    // ignored because nothing is left to stop.
    if (!transfer.status_given) give_status(transfer);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// Only 1xx, 2xx and 3xx codes have phrases here: 204 gives "204 No Content", 404 gives "404".
std::string http_status_text(long status) {
    const char* phrase = nullptr;
    switch (status) {
        case 100:
            phrase = "Continue";
            break;
        case 101:
            phrase = "Switching Protocols";
            break;
        case 102:
            phrase = "Processing";
            break;
        case 200:
            phrase = "OK";
            break;
        case 201:
            phrase = "Created";
            break;
        case 202:
            phrase = "Accepted";
            break;
        case 203:
            phrase = "Non-Authoritative Information";
            break;
        case 204:
            phrase = "No Content";
            break;
        case 205:
            phrase = "Reset Content";
            break;
        case 206:
            phrase = "Partial Content";
            break;
        case 207:
            phrase = "Multi-Status";
            break;
        case 208:
            phrase = "Already Reported";
            break;
        case 226:
            phrase = "IM Used";
            break;
        case 300:
            phrase = "Multiple Choices";
            break;
        case 301:
            phrase = "Moved Permanently";
            break;
        case 302:
            phrase = "Found";
            break;
        case 303:
            phrase = "See Other";
            break;
        case 304:
            phrase = "Not Modified";
            break;
        case 305:
            phrase = "Use Proxy";
            break;
        case 307:
            phrase = "Temporary Redirect";
            break;
        case 308:
            phrase = "Permanent Redirect";
            break;
        default:
            break;
    }
    std::string text = std::to_string(status);
    if (phrase) text += std::string(" ") + phrase;
    return text;
}

}  // namespace vl::firmware
