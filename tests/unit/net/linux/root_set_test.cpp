#include "net/linux/root_set.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <string>

#include "net/trusted_roots.hpp"
#include "test_support.hpp"

using vl::net::RootSet;

namespace {

std::string pki(const char* name) {
    return vl::test::read_file(std::string(VL_TEST_PKI_DIR) + "/" + name);
}

// X509_V_OK when a store trusting `roots` verifies the certificate of `leaf_pem`, else why not.
int verify(const RootSet& roots, const std::string& leaf_pem) {
    X509_STORE* store = X509_STORE_new();
    EXPECT_TRUE(roots.trust_in(store));
    BIO* bio = BIO_new_mem_buf(leaf_pem.data(), static_cast<int>(leaf_pem.size()));
    X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    int result = -1;
    if (leaf && ctx && X509_STORE_CTX_init(ctx, store, leaf, nullptr) == 1)
        result = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    X509_free(leaf);
    X509_STORE_free(store);
    return result;
}

}  // namespace

TEST(RootSet, TakesTheCertificatesOfABundleAndSkipsEverythingElse) {
    EXPECT_EQ(RootSet("").size(), 0u);
    EXPECT_EQ(RootSet("no PEM at all\n").size(), 0u);
    std::string bundle = "# two roots\n" + pki("ca.pem") + pki("server.key") + "text between\n" +
                         pki("rogue-ca.pem");
    EXPECT_EQ(RootSet(bundle).size(), 2u);
}

TEST(RootSet, AStoreFindsTheIssuingRootAmongManyAndTrustsNothingElse) {
    std::string bundle = std::string(vl::net::trusted_roots_pem()) + pki("ca.pem");
    RootSet roots(bundle);
    EXPECT_GT(roots.size(), 100u);
    EXPECT_EQ(verify(roots, pki("server.pem")), X509_V_OK);
    EXPECT_EQ(verify(roots, pki("wrong-name-server.pem")), X509_V_OK);  // names are curl's check
    EXPECT_EQ(verify(roots, pki("rogue-server.pem")), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    EXPECT_EQ(verify(RootSet(""), pki("server.pem")), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    // One set serves many stores, as each connection has a store of its own.
    EXPECT_EQ(verify(roots, pki("server.pem")), X509_V_OK);
}

TEST(RootSet, EveryRootOfTheNameAskedForJoinsTheStore) {
    // The twin carries the test CA's name and another key, and comes first.
    std::string twin = pki("twin-ca.pem");
    std::string both = twin + pki("ca.pem");
    EXPECT_EQ(verify(RootSet(both), pki("server.pem")), X509_V_OK);
    EXPECT_NE(verify(RootSet(twin), pki("server.pem")), X509_V_OK);
}
