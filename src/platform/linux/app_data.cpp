/*
 * Finds the per-user data and cache folders from the XDG base-directory variables, falling back to
 * folders under HOME.
 */
#include "platform/app_data.hpp"

#include <cstdlib>

namespace vl::platform {

namespace {

// The base-directory rules: unset, empty or relative values are ignored.
std::optional<std::filesystem::path> absolute_from_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    std::filesystem::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> base_dir(const char* variable, const char* under_home) {
    if (auto set = absolute_from_env(variable)) return set;
    // Example: XDG_DATA_HOME=data is relative and ignored, so with HOME=/home/u the data folder is
    // /home/u/.local/share; HOME must be absolute too, or the result is none.
    if (auto home = absolute_from_env("HOME")) return *home / under_home;
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> roaming_app_data_dir() {
    return base_dir("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> user_cache_dir() {
    return base_dir("XDG_CACHE_HOME", ".cache");
}

}  // namespace vl::platform
