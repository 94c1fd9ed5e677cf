#pragma once
// The current user's folders for per-user program data: the roaming application data folder
// (kept files: the firmware cache, the pages' storage) and the cache folder (downloads that
// may be lost).
#include <filesystem>
#include <optional>

namespace vl::platform {

// None when the system names no such folder for this user.
std::optional<std::filesystem::path> roaming_app_data_dir();
std::optional<std::filesystem::path> user_cache_dir();

}  // namespace vl::platform
