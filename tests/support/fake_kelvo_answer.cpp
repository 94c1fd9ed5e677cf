// The scripted Kelvo's socket-free half, shared by its Linux and Windows forms: the scripts and
// the record of requests, reading a request (head, then the body Content-Length announces) and
// answering it from the scripts.
#include "common/text.hpp"
#include "fake_kelvo.hpp"

namespace vl::test {

// Replaces any script already set for the same key.
void FakeKelvo::on(const std::string& key, Script script) {
    std::lock_guard lock(mutex_);
    scripts_[key] = std::move(script);
}

void FakeKelvo::on(const std::string& key, const std::string& body) {
    reply(key, http(body));
}

// The bytes move into the closure and are copied into each reply, so one answer serves every
// matching request.
void FakeKelvo::reply(const std::string& key, std::string bytes, bool hang) {
    on(key, [bytes = std::move(bytes), hang](const KelvoRequest&) {
        return KelvoReply{bytes, hang};
    });
}

// The status line carries the number and a fixed reason phrase: 404 gives "HTTP/1.0 404 X".
std::string FakeKelvo::http(std::string_view body, int status) {
    return "HTTP/1.0 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n\r\n" +
           std::string(body);
}

std::vector<KelvoRequest> FakeKelvo::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<KelvoRequest> FakeKelvo::requests_to(const std::string& key) const {
    std::vector<KelvoRequest> out;
    for (auto& r : requests())
        if (r.method + " " + r.path == key) out.push_back(r);
    return out;
}

KelvoReply FakeKelvo::answer(const std::function<long(char*, std::size_t)>& receive) {
    std::string data;
    char buffer[65536];
    std::size_t head_end = std::string::npos;
    // Reads until the head's empty line appears or the peer stops. A request that ends before that
    // is recorded with empty fields, and is answered by a script for the key " " if there is one,
    // or else a 404.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        long n = receive(buffer, sizeof buffer);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    KelvoRequest request;
    if (head_end != std::string::npos) {
        request.head = data.substr(0, head_end);
        // Whatever arrived after the empty line in the same reads already counts toward the body.
        request.body = data.substr(head_end + 4);
        std::size_t length = 0;
        // Only this exact spelling and case is recognised; a missing or unreadable value gives a
        // length of 0, so the body is what came with the head.
        auto at = request.head.find("\r\nContent-Length: ");
        if (at != std::string::npos) {
            // Searched from at + 2, past the CRLF that the match begins with; at + 18 is the first
            // character after the 18-character "\r\nContent-Length: ".
            auto end = request.head.find("\r\n", at + 2);
            length =
                common::parse_number<std::size_t>(
                    request.head.substr(at + 18, end == std::string::npos ? end : end - at - 18))
                    .value_or(0);
        }
        while (request.body.size() < length) {
            long n = receive(buffer, sizeof buffer);
            if (n <= 0) break;
            request.body.append(buffer, static_cast<std::size_t>(n));
        }
        // From a request line such as "GET /cgi-bin/status.cgi HTTP/1.0", the method is the text
        // before the first space and the path is the text between the first and second spaces.
        auto space = request.head.find(' ');
        auto second = request.head.find(' ', space + 1);
        request.method = request.head.substr(0, space);
        request.path = request.head.substr(space + 1, second - space - 1);
    }
    // The script is copied out under the lock and run after the lock is released, so a script may
    // call requests() or on() without deadlocking on the non-recursive mutex.
    Script script;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        auto it = scripts_.find(request.method + " " + request.path);
        if (it != scripts_.end()) script = it->second;
    }
    // Keys with no script get a 404 whose body is "not found".
    return script ? script(request) : KelvoReply{http("not found", 404)};
}

}  // namespace vl::test
