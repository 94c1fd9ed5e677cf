#include "platform/open_uri.hpp"

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <cstdint>

#include "platform/win32/wide.hpp"

namespace vl::platform {

bool open_uri_with_default_handler(const std::string& uri) {
    const std::wstring file = win32::to_wide(uri);
    // The handler may be a shell extension, which needs COM on the calling thread; a thread
    // that has it already keeps its own.
    const HRESULT com =
        ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    HINSTANCE result =
        ::ShellExecuteW(nullptr, L"open", file.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    if (SUCCEEDED(com)) ::CoUninitialize();
    // Values of 32 and below are error codes.
    return reinterpret_cast<std::uintptr_t>(result) > 32;
}

}  // namespace vl::platform
