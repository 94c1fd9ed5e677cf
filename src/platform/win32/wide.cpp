/*
 * Converts between UTF-8 and UTF-16 with the Win32 code-page calls. Invalid input is repaired
 * first so each conversion succeeds. Each output is sized by a measuring call before it is filled.
 */
#include "platform/win32/wide.hpp"

#include <windows.h>

#include "common/text.hpp"

namespace vl::platform::win32 {

std::wstring to_wide(std::string_view utf8) {
    const std::string valid = common::utf8_lossy(utf8);
    // Empty input returns early, because a length of 0 makes MultiByteToWideChar fail.
    if (valid.empty()) return {};
    // This first call has a null buffer and only measures the length needed in wchar_t.
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, valid.data(), static_cast<int>(valid.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, valid.data(), static_cast<int>(valid.size()), out.data(),
                          size);
    return out;
}

std::wstring without_lone_surrogates(std::wstring_view utf16) {
    std::wstring out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        const wchar_t c = utf16[i];
        const bool high = c >= 0xD800 && c <= 0xDBFF;
        const bool low = c >= 0xDC00 && c <= 0xDFFF;
        // A high surrogate followed by a low one is a valid pair and both are kept. For example,
        // D83D DE00 stays, while D83D followed by 0041 becomes FFFD 0041.
        if (high && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
            out += c;
            out += utf16[++i];
        } else if (high || low) {
            out += L'\uFFFD';
        } else {
            out += c;
        }
    }
    return out;
}

std::string to_utf8(std::wstring_view utf16) {
    const std::wstring valid = without_lone_surrogates(utf16);
    // Empty input returns early for the same reason, and the next call measures the byte length
    // before the filling call.
    if (valid.empty()) return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, valid.data(), static_cast<int>(valid.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, valid.data(), static_cast<int>(valid.size()), out.data(),
                          size, nullptr, nullptr);
    return out;
}

}  // namespace vl::platform::win32
