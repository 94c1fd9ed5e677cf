#include "net/linux/root_set.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <mutex>
#include <string>

#include "net/trusted_roots.hpp"

namespace vl::net {

struct RootSet::Root {
    std::string der;
    X509_NAME* subject = nullptr;
    std::once_flag decoding;
    X509* certificate = nullptr;  // once decoded; null when it could not be
    ~Root() {
        X509_NAME_free(subject);
        X509_free(certificate);
    }
    X509* decoded() {
        std::call_once(decoding, [this] {
            const auto* p = reinterpret_cast<const unsigned char*>(der.data());
            certificate = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        });
        return certificate;
    }
};

namespace {

// Steps over the header of the DER element at `p`; its content length, or -1 when malformed.
long enter(const unsigned char*& p, const unsigned char* end) {
    long length = 0;
    int tag = 0;
    int cls = 0;
    int flags = ASN1_get_object(&p, &length, &tag, &cls, end - p);
    if ((flags & 0x80) || (flags & 1) || length > end - p)
        return -1;  // error, or no definite length
    return length;
}

// The subject name of a DER certificate: the sixth element of the signed part, after the
// optional version.
X509_NAME* subject_of(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* end = p + der.size();
    if (enter(p, end) < 0) return nullptr;  // Certificate
    long signed_length = enter(p, end);     // TBSCertificate
    if (signed_length < 0) return nullptr;
    end = p + signed_length;
    if (p < end && *p == 0xa0) {  // [0] version
        long length = enter(p, end);
        if (length < 0) return nullptr;
        p += length;
    }
    for (int skipped = 0; skipped < 4; ++skipped) {  // serial, signature, issuer, validity
        long length = enter(p, end);
        if (length < 0) return nullptr;
        p += length;
    }
    const unsigned char* name = p;
    long length = enter(p, end);
    if (length < 0) return nullptr;
    return d2i_X509_NAME(nullptr, &name, (p - name) + length);
}

}  // namespace

// OpenSSL calls the lookup of a store when none of the store's own certificates has the name
// it asks for.
struct RootLookup {
    static int get_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                              X509_OBJECT* found) {
        if (type != X509_LU_X509) return 0;
        const auto* set = static_cast<const RootSet*>(X509_LOOKUP_get_method_data(lookup));
        X509_STORE* store = X509_LOOKUP_get_store(lookup);
        X509* root = set && store ? set->add_named(store, name) : nullptr;
        if (!root || X509_OBJECT_set1_X509(found, root) != 1) return 0;
        // The store and the set hold the root; the caller takes its own reference, so `found`
        // keeps none, as OpenSSL's own lookups do.
        X509_free(root);
        return 1;
    }
    static X509_LOOKUP_METHOD* method() {
        static X509_LOOKUP_METHOD* const made = [] {
            X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("built-in roots");
            if (m && X509_LOOKUP_meth_set_get_by_subject(m, get_by_subject) != 1) {
                X509_LOOKUP_meth_free(m);
                m = nullptr;
            }
            return m;
        }();
        return made;
    }
};

RootSet::RootSet(std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return;
    char* type = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    ERR_set_mark();
    while (PEM_read_bio(bio, &type, &header, &data, &length) == 1) {
        if (std::strcmp(type, PEM_STRING_X509) == 0) {
            auto root = std::make_unique<Root>();
            root->der.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
            root->subject = subject_of(root->der);
            if (root->subject) roots_.push_back(std::move(root));
        }
        OPENSSL_free(type);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    ERR_pop_to_mark();  // the end of the bundle reads as an error
    BIO_free(bio);
}

RootSet::~RootSet() = default;

bool RootSet::trust_in(X509_STORE* store) const {
    X509_LOOKUP_METHOD* method = RootLookup::method();
    X509_LOOKUP* lookup = method ? X509_STORE_add_lookup(store, method) : nullptr;
    return lookup && X509_LOOKUP_set_method_data(lookup, const_cast<RootSet*>(this)) == 1;
}

X509* RootSet::add_named(X509_STORE* store, const X509_NAME* name) const {
    X509* first = nullptr;
    for (const auto& root : roots_) {
        if (X509_NAME_cmp(root->subject, name) != 0) continue;
        X509* certificate = root->decoded();
        if (!certificate || X509_STORE_add_cert(store, certificate) != 1) continue;
        if (!first) first = certificate;
    }
    return first;
}

const RootSet& built_in_root_set() {
    static const auto* set = new RootSet(trusted_roots_pem());
    return *set;
}

}  // namespace vl::net
