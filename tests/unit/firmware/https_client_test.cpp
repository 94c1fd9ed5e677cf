/*
 * Tests the HTTPS GET helper against a local TLS test server. The reader is shown the status once
 * and the body in chunks. 4xx and 5xx statuses fail before any body reaches it, and plain http or
 * an untrusted certificate is refused before any request is served. The time-out bounds the whole
 * transfer, body included, and the fixture skips each test when the build does not trust the test
 * CA.
 */
#include "firmware/https_client.hpp"

#include <gtest/gtest.h>

#include "tls_server.hpp"

using namespace std::chrono_literals;
using vl::firmware::https_get;
using vl::test::TlsServer;

namespace {

// Records every status, the whole body and the largest chunk seen; returning true from each
// callback lets the transfer go on.
class Collect : public vl::firmware::HttpsReader {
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
        if (!vl::test::kTestCaTrusted) GTEST_SKIP() << "this build does not trust the test CA";
    }
};

}  // namespace

TEST_F(HttpsClient, ReadsTheBodyInChunksOfAtMostTheChunkSize) {
    TlsServer server;
    server.route("/big", {200, "OK", std::string(100000, 'b')});
    Collect reader;
    // The third option is the chunk size: 100000 bytes in chunks of at most 8192 needs at least 13
    // calls.
    auto status = https_get({server.url("/big"), 5s, 8192}, reader);
    ASSERT_TRUE(status.has_value()) << status.error().description;
    EXPECT_EQ(*status, 200);
    EXPECT_EQ(reader.statuses, std::vector<long>{200});
    EXPECT_EQ(reader.body, std::string(100000, 'b'));
    EXPECT_LE(reader.largest_chunk, 8192u);
}

TEST_F(HttpsClient, ClientAndServerErrorsFailTheRequestOtherStatusesAreAnswered) {
    TlsServer server;
    server.route("/teapot", {418, "I'm a teapot", "no"});
    server.route("/oops", {503, "Service Unavailable", "later"});
    server.route("/empty", {204, "No Content", ""});
    // 418 and 503 both fail the request, and none of their body reaches the reader.
    for (const char* path : {"/teapot", "/oops"}) {
        Collect reader;
        auto status = https_get({server.url(path), 5s}, reader);
        ASSERT_FALSE(status.has_value()) << path;
        EXPECT_TRUE(reader.body.empty());
    }
    Collect reader;
    // 204 is returned as a status, and the reader is told about it once.
    EXPECT_EQ(https_get({server.url("/empty"), 5s}, reader).value_or(0), 204);
    EXPECT_EQ(reader.statuses, std::vector<long>{204});
}

TEST_F(HttpsClient, RefusesPlainHttpAndCertificatesOutsideTheBuiltInRoots) {
    TlsServer rogue(TlsServer::Certificate::Untrusted);
    rogue.route("/x", {200, "OK", "secret"});
    Collect reader;
    auto status = https_get({rogue.url("/x"), 5s}, reader);
    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(reader.body.empty());
    // Zero hits shows the untrusted certificate ended the exchange before the request reached the
    // route.
    EXPECT_EQ(rogue.hits("/x"), 0);

    TlsServer server;
    std::string plain = "http://" + server.base_url().substr(8) + "x";
    EXPECT_FALSE(https_get({plain, 5s}, reader).has_value());
    EXPECT_EQ(server.hits("/x"), 0);
}

TEST_F(HttpsClient, TheTimeOutCoversTheWholeBody) {
    TlsServer server;
    server.route("/slow", {200, "OK", std::string(10000, 's'), 100});
    Collect reader;
    auto started = std::chrono::steady_clock::now();
    // Long enough for the handshake and head on a loaded machine; the body never ends.
    auto status = https_get({server.url("/slow"), 3s}, reader);
    ASSERT_FALSE(status.has_value());
    // during_body shows the time-out struck after the head was read, so it bounds body reading and
    // not only connection set-up.
    EXPECT_TRUE(status.error().during_body) << status.error().description;
    // The loose bound only guards against the call hanging; it does not measure the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

TEST(HttpStatusText, StandardReasonPhrases) {
    EXPECT_EQ(vl::firmware::http_status_text(204), "204 No Content");
    EXPECT_EQ(vl::firmware::http_status_text(302), "302 Found");
    // A code with no standard reason phrase is written as its number alone.
    EXPECT_EQ(vl::firmware::http_status_text(299), "299");
}
