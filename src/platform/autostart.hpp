#pragma once
// Start at login. Errors carry the texts the pages know from the Windows Run key.
#include <expected>
#include <string>

namespace vl::platform {

// True when the start-at-login entry exists; never fails.
bool autostart_enabled();

// Creates the entry with the running program's full path in double quotes, or removes it.
// Errors: "Failed to open Run key: {}", "Failed to get exe path: {}", "Failed to set Run key: {}".
std::expected<void, std::string> set_autostart_enabled(bool enabled);

}  // namespace vl::platform
