// The Run key value "VelmorandiLink" under HKEY_CURRENT_USER.
#include "platform/autostart.hpp"

#include <algorithm>
#include <vector>

#include "platform/executable_path.hpp"
#include "platform/os_error.hpp"
#include "platform/win32/run_key.hpp"
#include "platform/win32/wide.hpp"

namespace vl::platform {
namespace win32 {
namespace {

// Bytes asked for on the first read of the value; larger values are handled by the loop in
// run_value_enabled.
constexpr DWORD kFirstQuerySize = 2048;

// Owns an opened registry key and closes it when it leaves scope, so each early return releases
// it; out() gives the handle's address for RegOpenKeyExW to fill.
class Key {
  public:
    Key() = default;
    ~Key() {
        if (key_) ::RegCloseKey(key_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY* out() { return &key_; }
    HKEY get() const { return key_; }

  private:
    HKEY key_ = nullptr;
};

std::string os_error(LSTATUS code) {
    return os_error_text(static_cast<int>(code));
}

}  // namespace

// Enabled means the value exists and holds a string type; a missing key, a missing value, another
// type or a read failure all count as off, and the contents are not compared with this program's
// path.
bool run_value_enabled(const RunValue& where) {
    Key key;
    if (::RegOpenKeyExW(where.root, where.subkey, 0, KEY_READ, key.out()) != ERROR_SUCCESS)
        return false;
    std::vector<BYTE> buffer(kFirstQuerySize);
    DWORD size = kFirstQuerySize;
    DWORD type = REG_NONE;
    LSTATUS rc;
    while ((rc = ::RegQueryValueExW(key.get(), where.name, nullptr, &type, buffer.data(), &size)) ==
           ERROR_MORE_DATA) {
        // A value that grew between the calls may report no more than we had: grow anyway.
        buffer.resize(std::max<std::size_t>(size, buffer.size() * 2));
        // RegQueryValueExW overwrote size with the bytes it needs, so it is reset to the buffer's
        // full size before asking again.
        size = static_cast<DWORD>(buffer.size());
    }
    return rc == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ);
}

std::expected<void, std::string> set_run_value(bool enabled, const RunValue& where) {
    Key key;
    if (LSTATUS rc = ::RegOpenKeyExW(where.root, where.subkey, 0, KEY_SET_VALUE, key.out());
        rc != ERROR_SUCCESS)
        return std::unexpected("Failed to open Run key: " + os_error(rc));
    if (!enabled) {
        ::RegDeleteValueW(key.get(), where.name);  // missing or refused: still done
        return {};
    }
    auto path = executable_path();
    if (!path) return std::unexpected("Failed to get exe path: " + path.error());
    // Quoted so that a path containing spaces is read as one program, e.g. C:\Program
    // Files\app.exe.
    const std::wstring command = L"\"" + without_lone_surrogates(path->native()) + L"\"";
    // REG_SZ data counts bytes including the terminating null: a 40-character command is 41 × 2 =
    // 82 bytes.
    const auto bytes = static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t));
    if (LSTATUS rc = ::RegSetValueExW(key.get(), where.name, 0, REG_SZ,
                                      reinterpret_cast<const BYTE*>(command.c_str()), bytes);
        rc != ERROR_SUCCESS)
        return std::unexpected("Failed to set Run key: " + os_error(rc));
    return {};
}

}  // namespace win32

bool autostart_enabled() {
    return win32::run_value_enabled();
}

std::expected<void, std::string> set_autostart_enabled(bool enabled) {
    return win32::set_run_value(enabled);
}

}  // namespace vl::platform
