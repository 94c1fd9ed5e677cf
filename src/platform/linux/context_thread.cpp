/*
 * Runs a job on a new POSIX thread with a chosen stack size and blocks until it ends.
 */
#include "platform/context_thread.hpp"

#include <pthread.h>

#include "platform/os_error.hpp"

namespace vl::platform {

std::expected<void, std::string> run_on_own_thread(std::move_only_function<void()> job,
                                                   std::size_t stack_size) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // pthread calls return their error number instead of setting errno, so rc goes to
    // os_error_text directly; a stack size the system rejects means no thread is created.
    int rc = pthread_attr_setstacksize(&attributes, stack_size);
    pthread_t thread;
    if (rc == 0)
        rc = pthread_create(
            &thread, &attributes,
            [](void* arg) -> void* {
                (*static_cast<std::move_only_function<void()>*>(arg))();
                return nullptr;
            },
            &job);
    pthread_attr_destroy(&attributes);
    if (rc != 0) return std::unexpected(os_error_text(rc));
    if (rc = pthread_join(thread, nullptr); rc != 0) return std::unexpected(os_error_text(rc));
    return {};
}

}  // namespace vl::platform
