#pragma once
// The full path of the running program's executable file.
#include <expected>
#include <filesystem>
#include <string>

namespace vl::platform {

// The error is the system's message for the failure (os_error_text).
std::expected<std::filesystem::path, std::string> executable_path();

}  // namespace vl::platform
