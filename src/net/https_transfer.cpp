/*
 * Hands one answer to an HttpsReader. head gives the status once; deliver gives it too if it is
 * still due, then cuts the data into chunks; finish gives it for an answer without a body.
 * stopped_ latches: after the reader answers false, every later call answers false without calling
 * the reader. http_status_text pairs a code with its phrase.
 */
#include "net/https_transfer.hpp"

#include <utility>

namespace vl::net {

namespace detail {

bool Delivery::head(long status) {
    if (stopped_) return false;
    // std::exchange sets status_given_ and yields its old value. A repeated head answers true
    // without calling the reader; only the first call's result comes from on_status.
    if (std::exchange(status_given_, true) || reader_.on_status(status)) return true;
    stopped_ = true;
    return false;
}

bool Delivery::deliver(long status, std::string_view data) {
    if (!head(status)) return false;
    // Example: 20000 bytes with a chunk size of 8192 go out as 8192, 8192 and 3616.
    for (std::size_t done = 0; done < data.size(); done += chunk_size_)
        if (!reader_.on_chunk(data.substr(done, chunk_size_))) {
            stopped_ = true;
            return false;
        }
    return true;
}

void Delivery::finish(long status) {
    // For an empty body this is the only call that reaches on_status. Its result is not needed
    // here.
    head(status);
}

}  // namespace detail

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
    // Example: 204 gives "204 No Content", while 418 is not in the table and gives "418".
    std::string text = std::to_string(status);
    for (const auto& [code, phrase] : kPhrases)
        if (code == status) return text + " " + phrase;
    return text;
}

}  // namespace vl::net
