#pragma once
// The root certificates the release server's certificate is checked against, compiled in at
// build time (PEM); no certificate store is read at run time.
#include <string_view>

namespace vl::firmware {

std::string_view trusted_roots_pem();

}  // namespace vl::firmware
