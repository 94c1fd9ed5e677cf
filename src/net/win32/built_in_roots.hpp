#pragma once
// The WinHTTP client's check of a server certificate against the built-in roots alone, not
// against the Windows certificate store.
// clang-format off
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include <optional>
#include <string>

namespace vl::net::win32 {

// The system's text for a WinHTTP or system error code.
std::string winhttp_error_text(DWORD code);

// Reads the roots into a store and chain engine kept for the process's life; done once.
void load_built_in_roots();

// Why the request's server certificate is refused, or nothing when it leads to a built-in root
// and names `host`.
std::optional<std::string> check_built_in_roots(HINTERNET request, const std::wstring& host);

}  // namespace vl::net::win32
