/*
 * Runs a never-ending timer loop. After the start delay, each cycle reads whether the connection
 * is Connected. While disconnected it downloads the latest release into the cache; on the first
 * cycle after a connection it checks the device's firmware. Each job runs on the blocking pool and
 * is awaited before the next wait. The short overload fills in default timings, settings and the
 * program's pool.
 */
#include "app/firmware_watcher.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "firmware/firmware_cache.hpp"

namespace vl::app {

// A plain function: the defaults are made here, outside any co_await.
asio::awaitable<void> firmware_watcher(runtime::AppHandle& app,
                                       runtime::SharedHandle<link::ConnectionStatus> connection,
                                       FirmwareStatusHandle firmware) {
    FirmwareSettings settings;  // a named value: g++ 12 -O3 misreads the temporary's strings
    return firmware_watcher(app, std::move(connection), std::move(firmware),
                            FirmwareWatcherTimings{}, std::move(settings),
                            runtime::default_blocking_pool());
}

asio::awaitable<void> firmware_watcher(runtime::AppHandle& app,
                                       runtime::SharedHandle<link::ConnectionStatus> connection,
                                       FirmwareStatusHandle firmware,
                                       FirmwareWatcherTimings timings, FirmwareSettings settings,
                                       runtime::BlockingPool& pool) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(timings.start_delay);
    co_await timer.async_wait(asio::use_awaitable);

    // Starts as disconnected, so a device already connected at the first cycle is checked at once.
    bool previous_connected = false;
    for (;;) {
        // Reads the state under the connection lock, which is released before any job runs.
        bool connected = connection->with([](const link::ConnectionStatus& status) {
            return status.state == link::ConnectionState::Connected;
        });
        // When no cache directory is found, the cycle does nothing, but previous_connected is
        // still updated below. A connection first seen in such a cycle is then not checked in
        // later ones.
        if (auto cache_dir = firmware::firmware_cache_dir(settings.app_identifier)) {
            // Whatever a job ends with is dropped: the jobs report through FirmwareStatus.
            // Named jobs: g++ 12 mishandles a lambda temporary inside a co_await expression.
            if (!connected) {
                auto job = [dir = *cache_dir, firmware, release = settings.release] {
                    (void)download_firmware(dir, firmware, release);
                };
                (void)co_await runtime::run_blocking(std::move(job), pool);
            } else if (!previous_connected) {
                // A connected device is checked once per connection; later connected cycles do
                // nothing until it disconnects and reconnects. Only `app` is captured by
                // reference.
                auto job = [&app, dir = *cache_dir, firmware, device = settings.device] {
                    check_device_firmware(app, firmware, dir, device);
                };
                (void)co_await runtime::run_blocking(std::move(job), pool);
            }
        }
        previous_connected = connected;
        // With the default timings, the first cycle runs 10 s after start and then every 300 s
        // plus the job's run time, so a new connection can wait about five minutes before its
        // check.
        timer.expires_after(timings.cycle_wait);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace vl::app
