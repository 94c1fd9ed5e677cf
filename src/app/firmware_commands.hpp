#pragma once
// The page commands of the firmware update.
#include <asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "app/firmware_jobs.hpp"
#include "runtime/blocking_pool.hpp"
#include "shell/app_handle.hpp"
#include "shell/command.hpp"

namespace vl::app {

// The current `FirmwareStatus` as JSON; never an error.
asio::awaitable<shell::CommandAnswer> get_firmware_status(AppState state);

// Pushes the cached firmware to the Kelvo and answers null once the push has ended, whatever
// its outcome (the pages follow "firmware-progress"); an error text only when no push could
// start or its job did not run to the end.
asio::awaitable<shell::CommandAnswer> push_firmware_update(
    AppState state, shell::AppHandle& app, bool keep_settings, FirmwareSettings settings = {},
    runtime::BlockingPool& pool = runtime::default_blocking_pool());

}  // namespace vl::app
