#pragma once
// Root certificates for OpenSSL, each decoded only when a chain needs it: decoding all of a
// bundle of some 150 roots costs 20-30 ms, while a chain needs one or two. Up front only the
// hash of each subject name is taken. A store that trusts a set looks its roots up by subject
// name the way OpenSSL's hashed-directory lookup does: the first time a name is asked for, every
// root of that name joins the store, so the store finds what it would find holding them all.
#include <openssl/types.h>

#include <cstddef>
#include <mutex>
#include <string_view>
#include <vector>

namespace vl::net {

class RootSet {
  public:
    // The certificates ("BEGIN CERTIFICATE" blocks) of a PEM bundle, which outlives the set;
    // text between them is skipped, and a block that is not base64 ends the bundle.
    explicit RootSet(std::string_view pem);
    ~RootSet();
    RootSet(const RootSet&) = delete;
    RootSet& operator=(const RootSet&) = delete;

    // Lets `store` find the set's roots; false when OpenSSL refused. The set outlives the store.
    bool trust_in(X509_STORE* store) const;
    std::size_t size() const { return roots_.size(); }

  private:
    struct Root {
        std::string_view base64;  // between the block's BEGIN and END lines
        unsigned long name_hash = 0;
        mutable X509* certificate = nullptr;  // once decoded, under `decoding_`
    };
    friend struct RootLookup;
    // Adds the roots named `name` to `store`; one of them, or null when none has that name.
    X509* add_named(X509_STORE* store, const X509_NAME* name) const;

    std::vector<Root> roots_;
    mutable std::mutex decoding_;
};

// The roots compiled into the program, read on first use and kept for the process's lifetime:
// a request on a detached thread may still use them while the process exits.
const RootSet& built_in_root_set();

}  // namespace vl::net
