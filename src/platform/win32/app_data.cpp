#include "platform/app_data.hpp"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

namespace vl::platform {

std::optional<std::filesystem::path> roaming_app_data_dir() {
    PWSTR path = nullptr;
    const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path);
    std::optional<std::filesystem::path> folder;
    if (SUCCEEDED(result) && path) folder = std::filesystem::path(path);
    ::CoTaskMemFree(path);  // released on failure too
    return folder;
}

}  // namespace vl::platform
