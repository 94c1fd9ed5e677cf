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

}  // namespace

std::optional<std::filesystem::path> roaming_app_data_dir() {
    if (auto data_home = absolute_from_env("XDG_DATA_HOME")) return data_home;
    if (auto home = absolute_from_env("HOME")) return *home / ".local" / "share";
    return std::nullopt;
}

}  // namespace vl::platform
