/*
 * Checks on Windows that https_get refuses a rogue server even after the current user's Root store
 * is told to trust the rogue CA. The helpers read a PEM certificate of the test PKI, convert it to
 * DER, ask the system chain engine for its verdict, and look the certificate up in the user's Root
 * store. Those two results only feed a printed line, because the expectations rest on the client's
 * refusal alone. The test adds the CA, makes the request, then deletes the CA again and closes the
 * store.
 */
#include "net/https_client.hpp"

#include <gtest/gtest.h>

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "tls_server.hpp"

using namespace std::chrono_literals;

namespace {

// This reader keeps only the body, since the test checks just that nothing arrived.
class Collect : public vl::net::HttpsReader {
  public:
    bool on_status(long) override { return true; }
    bool on_chunk(std::string_view chunk) override {
        body += chunk;
        return true;
    }
    std::string body;
};

// A certificate of the test PKI (a Linux path, reached through Wine's drive Z:).
std::vector<BYTE> pki_certificate(const std::string& name) {
    std::string path = "Z:" + std::string(VL_TEST_PKI_DIR) + "/" + name;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream pem;
    pem << in.rdbuf();
    std::string text = pem.str();
    DWORD size = 0;
    // The first call passes no buffer and only learns the DER size. An empty vector comes back
    // when the text holds no base64 certificate, which includes a file that could not be read.
    if (!::CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()),
                                CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
        return {};
    std::vector<BYTE> der(size);
    ::CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER,
                           der.data(), &size, nullptr, nullptr);
    // The second call writes the actual length into size, and the vector is trimmed to it.
    der.resize(size);
    return der;
}

// The system's own verdict on a server certificate: its default chain engine and the user's
// stores.
DWORD system_chain_errors(const std::vector<BYTE>& leaf_der) {
    PCCERT_CONTEXT leaf = ::CertCreateCertificateContext(X509_ASN_ENCODING, leaf_der.data(),
                                                         static_cast<DWORD>(leaf_der.size()));
    // All bits set is returned when the certificate cannot be parsed or no chain is built, so it
    // prints differently from 0, which means no chain errors.
    if (!leaf) return ~DWORD{0};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    DWORD errors = ~DWORD{0};
    if (::CertGetCertificateChain(HCCE_CURRENT_USER, leaf, nullptr, nullptr, &para, 0, nullptr,
                                  &chain)) {
        // dwErrorStatus is a set of trust error bits, where 0 means the system accepts the chain.
        errors = chain->TrustStatus.dwErrorStatus;
        ::CertFreeCertificateChain(chain);
    }
    ::CertFreeCertificateContext(leaf);
    return errors;
}

bool in_user_root_store(const std::vector<BYTE>& der) {
    HCERTSTORE root =
        ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                        CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, L"Root");
    if (!root) return false;
    PCCERT_CONTEXT wanted = ::CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                                           static_cast<DWORD>(der.size()));
    PCCERT_CONTEXT found = ::CertFindCertificateInStore(root, X509_ASN_ENCODING, 0,
                                                        CERT_FIND_EXISTING, wanted, nullptr);
    if (found) ::CertFreeCertificateContext(found);
    ::CertFreeCertificateContext(wanted);
    ::CertCloseStore(root, 0);
    return found != nullptr;
}

TEST(HttpsClientWin32, ACaTheUserTrustsIsStillRefusedOutsideTheBuiltInRoots) {
    auto rogue_ca = pki_certificate("rogue-ca.pem");
    ASSERT_FALSE(rogue_ca.empty());
    HCERTSTORE root =
        ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    ASSERT_NE(root, nullptr);
    PCCERT_CONTEXT added = nullptr;
    // CERT_STORE_ADD_REPLACE_EXISTING lets a copy left by an earlier run be replaced instead of
    // failing. added keeps the context that is later deleted from the store.
    ASSERT_TRUE(::CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, rogue_ca.data(),
                                                   static_cast<DWORD>(rogue_ca.size()),
                                                   CERT_STORE_ADD_REPLACE_EXISTING, &added))
        << ::GetLastError();
    // Windows now trusts the rogue server. Wine's Root store holds the host's roots and takes no
    // additions, so there the client's refusal is all this shows.
    std::printf(
        "rogue CA in the user's Root store: %s; system chain errors: 0x%lx\n",
        in_user_root_store(rogue_ca) ? "yes" : "no",
        static_cast<unsigned long>(system_chain_errors(pki_certificate("rogue-server.pem"))));

    vl::test::TlsServer rogue(vl::test::TlsServer::Certificate::Untrusted);
    rogue.route("/x", {200, "OK", "secret"});
    Collect reader;
    // The request must still fail however the user's store judges the rogue CA.
    auto status = vl::net::https_get({rogue.url("/x"), 5s}, reader);
    EXPECT_FALSE(status.has_value());
    EXPECT_TRUE(reader.body.empty());

    ::CertDeleteCertificateFromStore(added);
    ::CertCloseStore(root, 0);
}

}  // namespace
