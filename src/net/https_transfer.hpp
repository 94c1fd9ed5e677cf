#pragma once
// What the platforms' HTTPS clients share: the redirect and status rules, and how an answer is
// handed to the reader.
#include <cstddef>
#include <string_view>

#include "net/https_client.hpp"

namespace vl::net::detail {

inline constexpr int kMaxRedirects = 5;
inline constexpr std::size_t kDefaultChunk = 8192;

inline bool is_failure_status(long status) {
    return status >= 400;
}

// The status first, once, then the data cut into chunks of at most the request's chunk size.
class Delivery {
  public:
    Delivery(HttpsReader& reader, std::size_t chunk_size)
        : reader_(reader), chunk_size_(chunk_size ? chunk_size : kDefaultChunk) {}

    // The final answer's head is in. Each of these answers false when the reader stopped the
    // transfer.
    bool head(long status);
    bool deliver(long status, std::string_view data);
    // The status for an answer without a body.
    void finish(long status);

    std::size_t chunk_size() const { return chunk_size_; }
    // The reader has the status: what fails from here on fails while reading the body.
    bool answered() const { return status_given_; }
    bool stopped() const { return stopped_; }

  private:
    HttpsReader& reader_;
    std::size_t chunk_size_;
    bool status_given_ = false;
    bool stopped_ = false;
};

}  // namespace vl::net::detail
