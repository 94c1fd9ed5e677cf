#pragma once
// Opening an address with the desktop's default handler for its scheme.
#include <expected>
#include <string>
#include <string_view>

namespace vl::platform {

// The error is the system's reason when no handler took `uri`.
std::expected<void, std::string> open_uri(std::string_view uri);

}  // namespace vl::platform
