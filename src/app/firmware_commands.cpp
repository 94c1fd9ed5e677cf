/*
 * Implements the two firmware page commands. get_firmware_status serializes the current status
 * record. push_firmware_update checks, in order, that the cache directory resolves, that a cached
 * manifest exists and that its image file is present, and answers a specific error text for the
 * first check that fails. It then runs upload_and_flash_firmware on the blocking pool. The short
 * overload only supplies default FirmwareSettings and the program's pool.
 */
#include "app/firmware_commands.hpp"

#include <system_error>

#include "firmware/firmware_cache.hpp"

namespace vl::app {

asio::awaitable<shell::CommandAnswer> get_firmware_status(AppState state) {
    co_return firmware::firmware_status_to_json(state.firmware_status->get());
}

// A plain function: the default settings are made here, outside any co_await.
asio::awaitable<shell::CommandAnswer> push_firmware_update(AppState state, runtime::AppHandle& app,
                                                           bool keep_settings) {
    FirmwareSettings settings;  // a named value: g++ 12 -O3 misreads the temporary's strings
    return push_firmware_update(std::move(state), app, keep_settings, std::move(settings),
                                runtime::default_blocking_pool());
}

asio::awaitable<shell::CommandAnswer> push_firmware_update(AppState state, runtime::AppHandle& app,
                                                           bool keep_settings,
                                                           FirmwareSettings settings,
                                                           runtime::BlockingPool& pool) {
    auto cache_dir = firmware::firmware_cache_dir(settings.app_identifier);
    // The reason firmware_cache_dir gave is not carried into this text.
    if (!cache_dir) co_return std::unexpected(std::string("No app data dir: unknown path"));
    auto manifest = firmware::find_cached_firmware(*cache_dir);
    if (!manifest) co_return std::unexpected(std::string("No cached firmware available"));
    auto image = firmware::firmware_image_path(*cache_dir, manifest->version);
    std::error_code ec;
    auto image_status = std::filesystem::status(image, ec);
    // An error from status, such as a refused permission, is treated the same as a missing file.
    if (ec || !std::filesystem::exists(image_status))
        co_return std::unexpected(std::string("Cached firmware binary not found"));

    // A named job: g++ 12 mishandles a lambda temporary inside a co_await expression.
    auto job = [&app, status = state.firmware_status, image, sha256 = manifest->sha256,
                keep_settings, device = settings.device, reboot = settings.reboot] {
        upload_and_flash_firmware(app, status, image, sha256, keep_settings, device, reboot);
    };
    // Paths and the hash are captured by copy and only `app` by reference. An error from
    // run_blocking is passed through; failures inside the push are reported by the job's events,
    // and the command still answers null.
    auto ran = co_await runtime::run_blocking(std::move(job), pool);
    if (!ran) co_return std::unexpected(ran.error());
    // The JSON text null.
    co_return std::string("null");
}

}  // namespace vl::app
