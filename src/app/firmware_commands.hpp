#pragma once
// The page commands of the firmware update.
#include <asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "app/firmware_jobs.hpp"
#include "runtime/app_handle.hpp"
#include "runtime/blocking_pool.hpp"
#include "shell/command.hpp"

namespace vl::app {

// The current `FirmwareStatus` as JSON; never an error.
asio::awaitable<shell::CommandAnswer> get_firmware_status(AppState state);

// Pushes the cached firmware to the Kelvo and answers null once the push has ended, whatever
// its outcome (the pages follow "firmware-progress"); an error text only when no push could
// start or its job did not run to the end. Against the Kelvo itself, on the program's pool.
//
// g++ 12 destroys twice a class-type temporary that lives in a co_await expression (an argument
// made on the spot, a default argument): callers pass named values only.
asio::awaitable<shell::CommandAnswer> push_firmware_update(AppState state, runtime::AppHandle& app,
                                                           bool keep_settings);

// The same against other endpoints and another pool.
asio::awaitable<shell::CommandAnswer> push_firmware_update(AppState state, runtime::AppHandle& app,
                                                           bool keep_settings,
                                                           FirmwareSettings settings,
                                                           runtime::BlockingPool& pool);

}  // namespace vl::app
