#pragma once
// A job run on a thread of its own with a large reserved stack, waited for without a limit.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace vl::platform {

inline constexpr std::size_t CONTEXT_THREAD_STACK_SIZE = std::size_t{8} * 1024 * 1024;

// Runs `job` to its end on the new thread. The error is the system's message for the failing
// thread call; then `job` has not run.
std::expected<void, std::string> run_on_own_thread(
    std::move_only_function<void()> job, std::size_t stack_size = CONTEXT_THREAD_STACK_SIZE);

}  // namespace vl::platform
