#pragma once
// The current user's roaming application data folder: where per-user program data lives.
#include <filesystem>
#include <optional>

namespace vl::platform {

// None when the system names no such folder for this user.
std::optional<std::filesystem::path> roaming_app_data_dir();

}  // namespace vl::platform
