#pragma once
// A blocking HTTPS GET to the release server. Only https, certificates checked against the
// built-in roots, one end-to-end time-out from name resolution to the end of the body, and a
// 4xx or 5xx answer counted as a failed request. Each call is a client of its own.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace vl::firmware {

// Receives one answer. `on_status` comes once, before the first chunk (or at the end when the
// body is empty); each chunk holds at most the request's chunk size. Answering false stops the
// transfer without an error.
class HttpsReader {
  public:
    virtual ~HttpsReader() = default;
    virtual bool on_status(long status) = 0;
    virtual bool on_chunk(std::string_view chunk) = 0;
};

struct HttpsFailure {
    std::string description;   // the client's own text
    bool during_body = false;  // the failure came after part of the body had arrived
};

struct HttpsRequest {
    std::string url;
    std::chrono::milliseconds timeout{5000};
    std::size_t chunk_size = 8192;
    // What the client reads from the connection at once; cut into chunks for the reader.
    std::size_t receive_buffer = 65536;
};

// The final status, or the client's failure; a transfer the reader stopped answers its status.
std::expected<long, HttpsFailure> https_get(const HttpsRequest& request, HttpsReader& reader);

// "204 No Content"; the code alone when it has no standard phrase.
std::string http_status_text(long status);

}  // namespace vl::firmware
