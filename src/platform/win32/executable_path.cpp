/*
 * Finds the running program's own path and grows a wide buffer until the whole path fits.
 */
#include "platform/executable_path.hpp"

#include <windows.h>

#include "platform/os_error.hpp"

namespace vl::platform {

std::expected<std::filesystem::path, std::string> executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return std::unexpected(os_error_text(static_cast<int>(::GetLastError())));
        // A result equal to the size means the path was cut short. For example, with 260 slots a
        // 300-character path returns 260, so the buffer doubles to 520 and the call repeats.
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(std::move(buffer));
        }
        buffer.resize(buffer.size() * 2);  // cut short: the path is longer than the buffer
    }
}

}  // namespace vl::platform
