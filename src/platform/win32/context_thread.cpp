/*
 * Runs a job on a fresh thread with a chosen stack size and blocks until it finishes, so the job,
 * which the thread reaches through its address on this stack, stays alive for the thread's whole
 * run.
 */
#include "platform/context_thread.hpp"

#include <windows.h>

#include "platform/os_error.hpp"

namespace vl::platform {

std::expected<void, std::string> run_on_own_thread(std::move_only_function<void()> job,
                                                   std::size_t stack_size) {
    // The size is reserved address space; pages are committed only as the stack grows.
    HANDLE thread = ::CreateThread(
        nullptr, stack_size,
        [](LPVOID arg) -> DWORD {
            (*static_cast<std::move_only_function<void()>*>(arg))();
            return 0;
        },
        &job, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread) return std::unexpected(os_error_text(static_cast<int>(::GetLastError())));
    const DWORD waited = ::WaitForSingleObject(thread, INFINITE);
    // Read before CloseHandle, which can overwrite the last-error value.
    const DWORD error = ::GetLastError();
    ::CloseHandle(thread);
    if (waited != WAIT_OBJECT_0) return std::unexpected(os_error_text(static_cast<int>(error)));
    return {};
}

}  // namespace vl::platform
