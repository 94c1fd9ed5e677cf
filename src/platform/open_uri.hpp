#pragma once
#include <string>

namespace vl::platform {

// Hands `uri` to the desktop's default handler; false when nothing took it.
bool open_uri_with_default_handler(const std::string& uri);

}  // namespace vl::platform
