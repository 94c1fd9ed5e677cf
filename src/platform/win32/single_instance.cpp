// The named mutex marks the running instance; a later launch shows the first one's window
// itself, so the first instance never has requests to read.
#include "platform/single_instance.hpp"

#include <windows.h>

#include "platform/win32/wide.hpp"

namespace vl::platform {

// The handle of a first instance stays open until the process ends: only the existence of
// the named object matters, so it is never closed, released or owned.
InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        fd_ = other.fd_;
        other.fd_ = -1;
        off_reason_ = std::move(other.off_reason_);
    }
    return *this;
}

InstanceLock::~InstanceLock() = default;

std::optional<std::string> InstanceLock::accept_request() const {
    return std::nullopt;
}

std::variant<InstanceLock, AlreadyRunning> acquire_single_instance(std::string_view name,
                                                                   std::string_view window_title) {
    HANDLE mutex = [&] {
        const std::wstring wide_name = win32::to_wide(name);
        return ::CreateMutexW(nullptr, FALSE, wide_name.c_str());
    }();
    const DWORD error = ::GetLastError();
    if (!mutex) return InstanceLock();  // no protection, but the program still runs
    if (error == ERROR_ALREADY_EXISTS) {
        const std::wstring title = win32::to_wide(window_title);
        if (HWND window = ::FindWindowW(nullptr, title.c_str())) {
            ::ShowWindow(window, SW_SHOW);
            ::SetForegroundWindow(window);
        }
        ::CloseHandle(mutex);
        return AlreadyRunning{};
    }
    // Kernel handles carry 32 significant bits, so the value fits the lock's field.
    return InstanceLock(::HandleToLong(mutex));
}

}  // namespace vl::platform
