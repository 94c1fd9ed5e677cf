#pragma once
// UTF-8 and UTF-16 conversions for the Win32 calls of this folder.
#include <string>
#include <string_view>

namespace vl::platform::win32 {

// Invalid UTF-8 becomes U+FFFD; the result is what the W calls take (NUL added by c_str()).
std::wstring to_wide(std::string_view utf8);

// Unpaired surrogates become U+FFFD.
std::string to_utf8(std::wstring_view utf16);

// The same text with every unpaired surrogate replaced by U+FFFD.
std::wstring without_lone_surrogates(std::wstring_view utf16);

}  // namespace vl::platform::win32
