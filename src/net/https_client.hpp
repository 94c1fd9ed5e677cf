#pragma once
// A blocking HTTPS GET. Only https, redirects followed over https alone and at most five times,
// one end-to-end time-out from name resolution to the end of the body, and a 4xx or 5xx answer
// counted as a failed request. What the server's certificate is checked against is the caller's
// choice. Each call is a client of its own.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace vl::net {

// Receives one answer. `on_status` comes once, before the first chunk: for a 2xx answer as
// soon as its head is in, whether a body byte follows or not (for another at the latest with
// the first chunk, or at the end when the body is empty); each chunk holds at most the
// request's chunk size. Answering false stops the transfer.
class HttpsReader {
  public:
    virtual ~HttpsReader() = default;
    virtual bool on_status(long status) = 0;
    virtual bool on_chunk(std::string_view chunk) = 0;
};

struct HttpsTrust {
    enum class Roots {
        BuiltIn,  // the roots compiled into the program and nothing else
        System,   // the system's own certificate store
    };
    Roots roots = Roots::BuiltIn;
    std::string extra_ca_file;  // System only: a PEM bundle given to the client as well
};

struct HttpsFailure {
    std::string description;   // the client's own text
    bool during_body = false;  // the failure came after the reader had the status
    std::string detail = {};   // the library's detail within `description`, when it gave one
    bool no_client = false;    // the client itself could not be set up
};

struct HttpsRequest {
    std::string url;
    std::chrono::milliseconds timeout{5000};
    std::size_t chunk_size = 8192;
    // What the client reads from the connection at once; cut into chunks for the reader.
    std::size_t receive_buffer = 65536;
    HttpsTrust trust{};
    // A transfer the reader stopped fails with the client's text instead of answering its status.
    bool stop_fails = false;
};

// The final status, or the client's failure; a transfer the reader stopped answers its status
// unless the request says otherwise.
std::expected<long, HttpsFailure> https_get(const HttpsRequest& request, HttpsReader& reader);

// "204 No Content"; the code alone when it has no standard phrase.
std::string http_status_text(long status);

}  // namespace vl::net
