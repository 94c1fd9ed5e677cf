#include "platform/open_uri.hpp"

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <cstdint>

#include "platform/os_error.hpp"
#include "platform/win32/wide.hpp"

namespace vl::platform {

std::expected<void, std::string> open_uri(std::string_view uri) {
    const std::wstring file = win32::to_wide(uri);
    // The handler may be a shell extension, which needs COM on the calling thread; a thread
    // that has it already keeps its own.
    const HRESULT com =
        ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    HINSTANCE result =
        ::ShellExecuteW(nullptr, L"open", file.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    const DWORD error = ::GetLastError();
    if (SUCCEEDED(com)) ::CoUninitialize();
    // Values of 32 and below are error codes.
    if (reinterpret_cast<std::uintptr_t>(result) > 32) return {};
    return std::unexpected(os_error_text(static_cast<int>(error)));
}

}  // namespace vl::platform
