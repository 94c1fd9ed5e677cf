#pragma once
// The background task that keeps the newest firmware cached while the Kelvo is away and checks
// the Kelvo's version in the first cycle that finds it connected.
#include <asio/awaitable.hpp>
#include <chrono>

#include "app/firmware_jobs.hpp"
#include "link/connection_status.hpp"
#include "runtime/app_handle.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/shared.hpp"

namespace vl::app {

struct FirmwareWatcherTimings {
    std::chrono::milliseconds start_delay{10000};
    std::chrono::milliseconds cycle_wait{300000};
};

// Never ends; start it detached. `app` must live as long as the process. With the real
// timings, the release server and the Kelvo of the build, on the program's pool.
asio::awaitable<void> firmware_watcher(runtime::AppHandle& app,
                                       runtime::SharedHandle<link::ConnectionStatus> connection,
                                       FirmwareStatusHandle firmware);

// The same with other timings, endpoints and pool (no class-type default arguments: g++ 12
// mishandles them in coroutine calls).
asio::awaitable<void> firmware_watcher(runtime::AppHandle& app,
                                       runtime::SharedHandle<link::ConnectionStatus> connection,
                                       FirmwareStatusHandle firmware,
                                       FirmwareWatcherTimings timings, FirmwareSettings settings,
                                       runtime::BlockingPool& pool);

}  // namespace vl::app
