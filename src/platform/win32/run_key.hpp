#pragma once
// The start-at-login value, with its location as parameters so tests can use a key of their own.
#include <windows.h>

#include <expected>
#include <string>

namespace vl::platform::win32 {

inline constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const wchar_t* kRunValue = L"VelmorandiLink";

struct RunValue {
    HKEY root = HKEY_CURRENT_USER;
    const wchar_t* subkey = kRunKey;
    const wchar_t* name = kRunValue;
};

// True when the value exists with a string type (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ).
bool run_value_enabled(const RunValue& where = {});

// Stores the running program's path in double quotes as REG_SZ, or deletes the value.
std::expected<void, std::string> set_run_value(bool enabled, const RunValue& where = {});

}  // namespace vl::platform::win32
