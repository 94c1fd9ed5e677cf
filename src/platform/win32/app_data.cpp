/*
 * Finds the user's roaming and local application data folders through the shell's known-folder
 * lookup, giving none when the lookup fails.
 */
#include "platform/app_data.hpp"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

namespace vl::platform {
namespace {

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    const HRESULT result = ::SHGetKnownFolderPath(id, 0, nullptr, &path);
    std::optional<std::filesystem::path> folder;
    // A success that returns no path is treated as no folder.
    if (SUCCEEDED(result) && path) folder = std::filesystem::path(path);
    ::CoTaskMemFree(path);  // released on failure too
    return folder;
}

}  // namespace

std::optional<std::filesystem::path> roaming_app_data_dir() {
    return known_folder(FOLDERID_RoamingAppData);
}

std::optional<std::filesystem::path> user_cache_dir() {
    return known_folder(FOLDERID_LocalAppData);
}

}  // namespace vl::platform
