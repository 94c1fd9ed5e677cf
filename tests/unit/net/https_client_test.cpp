/*
 * Runs https_get against a local TLS server whose routes each give a status, reason, body and
 * options such as pacing, extra header lines, stalling or hanging up. Readers derived from
 * HttpsReader record what the client hands them: on_status once the response head is in, then
 * on_chunk for each piece of the body, and a false return stops the transfer. https_get returns
 * either the status or an error holding a description and flags such as during_body. Every test in
 * the fixture is skipped unless the build trusts the test CA.
 */
#include "net/https_client.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "tls_server.hpp"

using namespace std::chrono_literals;
using vl::net::https_get;
using vl::test::TlsServer;

namespace {

// Collect records each status and the whole body, plus the largest chunk seen. It always returns
// true, so it never stops a transfer.
class Collect : public vl::net::HttpsReader {
  public:
    bool on_status(long s) override {
        statuses.push_back(s);
        return true;
    }
    bool on_chunk(std::string_view chunk) override {
        largest_chunk = std::max(largest_chunk, chunk.size());
        body += chunk;
        return true;
    }
    std::vector<long> statuses;
    std::string body;
    std::size_t largest_chunk = 0;
};

class HttpsClient : public testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp keeps the test body from running at all.
        if (!vl::test::kTestCaTrusted) GTEST_SKIP() << "this build does not trust the test CA";
    }
};

}  // namespace

TEST_F(HttpsClient, ReadsTheBodyInChunksOfAtMostTheChunkSize) {
    TlsServer server;
    server.route("/big", {200, "OK", std::string(100000, 'b')});
    Collect reader;
    // The third request field is the chunk size. The 100000 bytes must arrive whole, yet no single
    // on_chunk call may get more than 8192 of them.
    auto status = https_get({server.url("/big"), 5s, 8192}, reader);
    ASSERT_TRUE(status.has_value()) << status.error().description;
    EXPECT_EQ(*status, 200);
    EXPECT_EQ(reader.statuses, std::vector<long>{200});
    EXPECT_EQ(reader.body, std::string(100000, 'b'));
    EXPECT_LE(reader.largest_chunk, 8192u);
}

#ifndef _WIN32
// The client's connections, as the process holds them while a transfer runs: "kept" for one a
// started program would not inherit, "inherited" for one it would.
class WatchConnections : public Collect {
  public:
    explicit WatchConnections(std::uint16_t port) : port_(port) {}
    // On each chunk this walks /proc/self/fd and, for every descriptor whose IPv4 peer port is the
    // server's, records whether FD_CLOEXEC is set. Descriptors that are not connected sockets fail
    // getpeername and are skipped.
    bool on_chunk(std::string_view chunk) override {
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            int fd = std::stoi(entry.path().filename().string());
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
                peer.sin_family != AF_INET || ntohs(peer.sin_port) != port_)
                continue;
            seen.push_back((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0 ? "kept" : "inherited");
        }
        return Collect::on_chunk(chunk);
    }
    std::vector<std::string> seen;

  private:
    std::uint16_t port_;
};

TEST_F(HttpsClient, ProgramsStartedDuringATransferDoNotInheritItsConnection) {
    TlsServer server;
    server.route("/file", {200, "OK", "body"});
    auto base = server.base_url();
    auto port = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
    WatchConnections reader(port);
    auto status = https_get({server.url("/file"), 5s}, reader);
    ASSERT_TRUE(status.has_value()) << status.error().description;
    // The four-byte body comes as one chunk, so exactly one entry means one connection was open
    // and it had close-on-exec set.
    EXPECT_EQ(reader.seen, std::vector<std::string>{"kept"});
}
#endif

TEST_F(HttpsClient, ClientAndServerErrorsFailTheRequestOtherStatusesAreAnswered) {
    TlsServer server;
    server.route("/teapot", {418, "I'm a teapot", "no"});
    server.route("/oops", {503, "Service Unavailable", "later"});
    server.route("/empty", {204, "No Content", ""});
    // A 418 and a 503 both fail without any body reaching the reader, while a 204 with no body is
    // still an answer.
    for (const char* path : {"/teapot", "/oops"}) {
        Collect reader;
        auto status = https_get({server.url(path), 5s}, reader);
        ASSERT_FALSE(status.has_value()) << path;
        EXPECT_TRUE(reader.body.empty());
    }
    Collect reader;
    EXPECT_EQ(https_get({server.url("/empty"), 5s}, reader).value_or(0), 204);
    EXPECT_EQ(reader.statuses, std::vector<long>{204});
}

TEST_F(HttpsClient, RefusesPlainHttpAndCertificatesOutsideTheBuiltInRoots) {
    TlsServer rogue(TlsServer::Certificate::Untrusted);
    rogue.route("/x", {200, "OK", "secret"});
    Collect reader;
    // A certificate chained to an unknown CA fails. Outside Windows the server never counts a hit,
    // so the handshake was refused before any request went out.
    auto status = https_get({rogue.url("/x"), 5s}, reader);
    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(reader.body.empty());
#ifndef _WIN32
    // WinHTTP shows the certificate only once the request is out; its answer is never read.
    EXPECT_EQ(rogue.hits("/x"), 0);
#endif

    TlsServer server;
    std::string plain = "http://" + server.base_url().substr(8) + "x";
    EXPECT_FALSE(https_get({plain, 5s}, reader).has_value());
    EXPECT_EQ(server.hits("/x"), 0);
}

TEST_F(HttpsClient, ClientAndServerErrorsNameTheirStatus) {
    TlsServer server;
    server.route("/boom", {500, "Internal Server Error", "sorry"});
    for (const char* path : {"/missing", "/boom"}) {
        Collect reader;
        auto status = https_get({server.url(path), 5s}, reader);
        ASSERT_FALSE(status.has_value()) << path;
        EXPECT_FALSE(status.error().during_body);
        // For 4xx and 5xx codes the description ends in the numeric code. on_status is never
        // called for them, so a reader sees no status.
        EXPECT_EQ(status.error().description,
                  std::string("HTTP response code said error: The requested URL returned error: ") +
                      (path == std::string("/missing") ? "404" : "500"));
        EXPECT_TRUE(reader.statuses.empty());
    }
}

TEST_F(HttpsClient, RefusesACertificateForAnotherName) {
    TlsServer elsewhere(TlsServer::Certificate::WrongName);
    elsewhere.route("/x", {200, "OK", "secret"});
    Collect reader;
    // A name mismatch is refused before any status reaches the reader.
    auto status = https_get({elsewhere.url("/x"), 5s}, reader);
    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(reader.body.empty());
    EXPECT_TRUE(reader.statuses.empty());
}

TEST_F(HttpsClient, FollowsRedirectsOverHttpsOnlyAndAtMostFive) {
    TlsServer server;
    server.route("/target", {200, "OK", "moved here"});
    server.route("/moved", {302, "Found", "", std::string::npos, 0ms, "Location: /target\r\n"});
    std::string plain = "http://" + server.base_url().substr(8) + "target";
    server.route("/downgrade", {301, "Moved Permanently", "", std::string::npos, 0ms,
                                "Location: " + plain + "\r\n"});
    server.route("/loop", {307, "Temporary Redirect", "", std::string::npos, 0ms,
                           "Location: " + server.url("/loop") + "\r\n"});

    Collect reader;
    // A relative Location is resolved against the server, so /moved ends at /target.
    EXPECT_EQ(https_get({server.url("/moved"), 5s}, reader).value_or(0), 200);
    EXPECT_EQ(reader.body, "moved here");

    Collect refused;
    EXPECT_FALSE(https_get({server.url("/downgrade"), 5s}, refused).has_value());
    // The http redirect is refused without following it, so /target still shows only the hit from
    // the first request.
    EXPECT_EQ(server.hits("/target"), 1);
    EXPECT_FALSE(https_get({server.url("/loop"), 5s}, refused).has_value());
    // The first request plus five followed redirects makes six hits on /loop. The sixth redirect
    // is not followed and the request fails.
    EXPECT_EQ(server.hits("/loop"), 6);
    EXPECT_TRUE(refused.body.empty());
}

// Servers that hold the request in three ways each end it at the deadline. Once the head is in,
// the reader has the status and the failure counts as one of the body, body bytes or not.
TEST_F(HttpsClient, ASlowServerEndsAtTheDeadlineWhereverItStops) {
    // /silent never sends its head and /head-only sends the head with no body bytes. /trickle
    // paces its 100 bytes 500 ms apart, so it cannot finish within 1500 ms.
    TlsServer server;
    server.route("/silent", {200, "OK", "never", std::string::npos, 0ms, "", true});
    server.route("/head-only", {200, "OK", "body never comes", 0});
    server.route("/trickle", {200, "OK", std::string(100, 't'), std::string::npos, 500ms});
    constexpr auto kTimeout = 1500ms;
    for (const char* path : {"/silent", "/head-only", "/trickle"}) {
        SCOPED_TRACE(path);
        // Only /silent withholds the head, so the other two must have reported 200 and then failed
        // during the body.
        const bool head_sent = path != std::string("/silent");
        Collect reader;
        auto started = std::chrono::steady_clock::now();
        auto status = https_get({server.url(path), kTimeout}, reader);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        std::printf("%s: ended after %lld ms (time-out %lld ms)\n", path,
                    static_cast<long long>(took.count()), static_cast<long long>(kTimeout.count()));
        ASSERT_FALSE(status.has_value());
        // The request may end at most 100 ms before the deadline, and no more than 8 s after it.
        EXPECT_GE(took, kTimeout - 100ms);
        EXPECT_LT(took, kTimeout + 8s);
        EXPECT_LT(reader.body.size(), 100u);
        EXPECT_EQ(reader.statuses, head_sent ? std::vector<long>{200} : std::vector<long>{});
        EXPECT_EQ(status.error().during_body, head_sent) << status.error().description;
    }
}

TEST_F(HttpsClient, AnAnswerCutOffAfterItsHeadFailsDuringTheBody) {
    TlsServer server;
    // A byte count of 0 with hang_up makes the server close the connection right after the head.
    vl::test::TlsResponse cut{200, "OK", "body never comes", 0};
    cut.hang_up = true;
    server.route("/cut", cut);
    Collect reader;
    auto status = https_get({server.url("/cut"), 30s}, reader);
    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(status.error().during_body) << status.error().description;
    EXPECT_EQ(reader.statuses, std::vector<long>{200});
    EXPECT_TRUE(reader.body.empty());
}

TEST_F(HttpsClient, TheTimeOutCoversTheWholeBody) {
    TlsServer server;
    // Only 100 of the 10000 bytes are sent. The 8 s limit must still end the transfer, so it
    // covers the whole body and not just the gaps between reads.
    server.route("/slow", {200, "OK", std::string(10000, 's'), 100});
    Collect reader;
    auto started = std::chrono::steady_clock::now();
    // Long enough for the handshake and head on a loaded machine; the body never ends.
    auto status = https_get({server.url("/slow"), 8s}, reader);
    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(status.error().during_body) << status.error().description;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

// What the self-update asks for: the system's store, which lacks the tests' CA, and a bundle
// of its own beside it.
TEST_F(HttpsClient, SystemTrustLeavesOutTheBuiltInRoots) {
    TlsServer server;
    server.route("/x", {200, "OK", "checked"});
    // System roots with no extra file leave out the test CA, so the request is refused. Outside
    // Windows, adding ca.pem as extra_ca_file then makes the same request succeed.
    vl::net::HttpsTrust system{vl::net::HttpsTrust::Roots::System, ""};
    Collect refused;
    // The fields in order are URL, time-out, chunk size 8192, 65536, and the trust setting.
    EXPECT_FALSE(https_get({server.url("/x"), 5s, 8192, 65536, system}, refused).has_value());
    EXPECT_TRUE(refused.body.empty());
#ifndef _WIN32
    EXPECT_EQ(server.hits("/x"), 0);
    system.extra_ca_file = std::string(VL_TEST_PKI_DIR) + "/ca.pem";
    Collect reader;
    EXPECT_EQ(https_get({server.url("/x"), 5s, 8192, 65536, system}, reader).value_or(0), 200);
    EXPECT_EQ(reader.body, "checked");
#endif
}

TEST_F(HttpsClient, AStoppedTransferAnswersItsStatusOrFailsWhenAsked) {
    // Keeps the first chunk and then returns false, which stops the transfer.
    class FirstChunkOnly : public Collect {
      public:
        bool on_chunk(std::string_view chunk) override {
            Collect::on_chunk(chunk);
            return false;
        }
    };
    TlsServer server;
    server.route("/big", {200, "OK", std::string(100000, 'b')});
    FirstChunkOnly answered;
    // With 1000-byte chunks the reader keeps exactly 1000 bytes. By default a stopped transfer
    // still answers its status, 200.
    EXPECT_EQ(https_get({server.url("/big"), 5s, 1000}, answered).value_or(0), 200);
    EXPECT_EQ(answered.body, std::string(1000, 'b'));

    FirstChunkOnly failed;
    // The sixth field set to true turns the same stop into a failure during the body. no_client
    // stays false, so the failure is not put down to a missing client.
    auto status = https_get({server.url("/big"), 5s, 1000, 65536, {}, true}, failed);
    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(status.error().during_body);
    EXPECT_FALSE(status.error().no_client);
    EXPECT_EQ(failed.body, std::string(1000, 'b'));
}

TEST(HttpStatusText, StandardReasonPhrases) {
    // A code gets its standard reason phrase after the number, while 299, which has none, gives
    // the number alone.
    EXPECT_EQ(vl::net::http_status_text(204), "204 No Content");
    EXPECT_EQ(vl::net::http_status_text(302), "302 Found");
    EXPECT_EQ(vl::net::http_status_text(299), "299");
}
