/*
 * Turns a system error code into the system's message text in UTF-8, followed by the numeric code.
 */
#include "platform/os_error.hpp"

#include <windows.h>

#include <string>

#include "platform/win32/wide.hpp"

namespace vl::platform {

std::string os_error_text(int code) {
    wchar_t* buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // On failure FormatMessageW returns 0 and leaves buffer null, which gives an empty message.
    std::wstring message(buffer ? buffer : L"", length);
    // FormatMessageW allocated the buffer itself, so LocalFree releases it.
    if (buffer) ::LocalFree(buffer);
    // System messages end with a line break (and sometimes a full stop and blank).
    while (!message.empty() &&
           (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' '))
        message.pop_back();
    // An empty message, as for a code with no text, gives "Unknown error (os error N)".
    std::string text = message.empty() ? std::string("Unknown error") : win32::to_utf8(message);
    return text + " (os error " + std::to_string(code) + ")";
}

}  // namespace vl::platform
