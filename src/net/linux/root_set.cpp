#include "net/linux/root_set.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <optional>
#include <string>

#include "net/trusted_roots.hpp"

namespace vl::net {

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// Base64 text (line breaks allowed) into `out`; false when it is not base64.
bool decode_base64(std::string_view text, std::string& out) {
    out.resize(text.size() / 4 * 3 + 3);
    EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
    if (!ctx) return false;
    EVP_DecodeInit(ctx);
    auto* to = reinterpret_cast<unsigned char*>(out.data());
    int length = 0;
    int rest = 0;
    bool ok =
        EVP_DecodeUpdate(ctx, to, &length, reinterpret_cast<const unsigned char*>(text.data()),
                         static_cast<int>(text.size())) >= 0 &&
        EVP_DecodeFinal(ctx, to + length, &rest) == 1;
    EVP_ENCODE_CTX_free(ctx);
    out.resize(ok ? static_cast<std::size_t>(length + rest) : 0);
    return ok;
}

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
X509_NAME* subject_of(const unsigned char* der, long size) {
    const unsigned char* p = der;
    const unsigned char* end = p + size;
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

// The hash OpenSSL names the files of a hashed directory by.
std::optional<unsigned long> name_hash(const X509_NAME* name) {
    int ok = 0;
    unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    if (!ok) return std::nullopt;
    return hash;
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
    ERR_set_mark();  // what cannot be read leaves no error behind for the connection
    std::string der;
    for (std::size_t at = pem.find(kBegin); at != std::string_view::npos;
         at = pem.find(kBegin, at)) {
        at += kBegin.size();
        std::size_t end = pem.find(kEnd, at);
        if (end == std::string_view::npos) break;
        std::string_view text = pem.substr(at, end - at);
        at = end + kEnd.size();
        if (!decode_base64(text, der)) break;
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        X509_NAME* subject = subject_of(p, static_cast<long>(der.size()));
        auto hash = subject ? name_hash(subject) : std::nullopt;
        X509_NAME_free(subject);
        if (hash) roots_.push_back({text, *hash});
    }
    ERR_pop_to_mark();
}

RootSet::~RootSet() {
    for (const Root& root : roots_)
        X509_free(root.certificate);
}

bool RootSet::trust_in(X509_STORE* store) const {
    X509_LOOKUP_METHOD* method = RootLookup::method();
    X509_LOOKUP* lookup = method ? X509_STORE_add_lookup(store, method) : nullptr;
    return lookup && X509_LOOKUP_set_method_data(lookup, const_cast<RootSet*>(this)) == 1;
}

X509* RootSet::add_named(X509_STORE* store, const X509_NAME* name) const {
    auto hash = name_hash(name);
    if (!hash) return nullptr;
    X509* first = nullptr;
    std::string der;
    std::lock_guard lock(decoding_);
    for (const Root& root : roots_) {
        if (root.name_hash != *hash) continue;
        if (!root.certificate && decode_base64(root.base64, der)) {
            ERR_set_mark();
            const auto* p = reinterpret_cast<const unsigned char*>(der.data());
            root.certificate = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
            ERR_pop_to_mark();
        }
        X509* certificate = root.certificate;
        // A root whose name only shares the hash is not one of this name.
        if (!certificate || X509_NAME_cmp(X509_get_subject_name(certificate), name) != 0 ||
            X509_STORE_add_cert(store, certificate) != 1)
            continue;
        if (!first) first = certificate;
    }
    return first;
}

const RootSet& built_in_root_set() {
    static const auto* set = new RootSet(trusted_roots_pem());
    return *set;
}

}  // namespace vl::net
