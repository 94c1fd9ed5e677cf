#pragma once
// The built-in root certificates of the HTTPS client, compiled in at build time (PEM); a request
// that trusts them reads no certificate store at run time.
#include <string_view>

namespace vl::net {

std::string_view trusted_roots_pem();

}  // namespace vl::net
