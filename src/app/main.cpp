// The program's entry: single instance, logger, assembly of the shell, the built-in context
// on its own thread, then the event loop.
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/context.hpp"
#include "app/dispatcher.hpp"
#include "app/firmware_watcher.hpp"
#include "app/self_updater.hpp"
#include "app/setup.hpp"
#include "app_config.hpp"
#include "common/log.hpp"
#include "link/connection.hpp"
#include "link/network_watcher.hpp"
#include "platform/context_thread.hpp"
#include "platform/single_instance.hpp"
#include "runtime/worker_pool.hpp"
#include "shell/process_setup.hpp"
#include "shell/self_update.hpp"
#include "shell/shell.hpp"

namespace {

constexpr std::string_view kSingleInstanceMutex = "Local\\VelmorandiLink_SingleInstance";

// Writes the text and a newline straight to standard error and aborts, independent of the logger's
// filter.
[[noreturn]] void invariant_failure(const std::string& text) {
    std::fputs(text.c_str(), stderr);
    std::fputc('\n', stderr);
    std::abort();
}

// Builds the context on a thread with an 8 MiB stack and waits for it.
vl::shell::Context build_context_on_thread() {
    // Filled on the other thread through a by-reference capture, and read only after
    // run_on_own_thread has returned.
    std::optional<vl::shell::Context> context;
    auto ran =
        vl::platform::run_on_own_thread([&context] { context.emplace(vl::app::build_context()); });
    // Two distinct failures: the thread could not be made (ran holds the reason), or it ran
    // without leaving a context.
    if (!ran) invariant_failure("unable to create thread with 8MiB stack: " + ran.error());
    if (!context) invariant_failure("failed to build the built-in context");
    return std::move(*context);
}

// The background work the setup hook starts: the device link and the firmware watcher.
vl::app::BackgroundWork background_work() {
    vl::app::BackgroundWork work;
    work.connection_task = [](vl::runtime::AppHandle& app, vl::app::ConnectionHandle status,
                              vl::app::WakeupHandle wakeup) {
        return vl::link::connection_task(app, std::move(status), std::move(wakeup));
    };
    work.start_network_watcher =
        [](vl::app::WakeupHandle wakeup,
           vl::shell::ManagedState& state) -> std::expected<void, std::string> {
        auto watcher = vl::link::start_network_watcher(std::move(wakeup));
        if (!watcher) return std::unexpected(watcher.error());
        // The watcher is moved into a shared record owned by managed state, so it keeps running
        // after this lambda returns.
        state.manage(std::make_shared<vl::link::NetworkWatcher>(std::move(*watcher)));
        return {};
    };
    work.firmware_watcher = [](vl::runtime::AppHandle& app, vl::app::ConnectionHandle connection,
                               vl::app::FirmwareHandle firmware) {
        return vl::app::firmware_watcher(app, std::move(connection), std::move(firmware));
    };
    return work;
}

}  // namespace

int main() {
    vl::shell::prepare_process_environment();
    // Runs before the shell is built, so a second launch exits cheaply. The result holds either
    // AlreadyRunning or an InstanceLock.
    auto instance =
        vl::platform::acquire_single_instance(kSingleInstanceMutex, vl::config::kProductName);
    if (const auto* running = std::get_if<vl::platform::AlreadyRunning>(&instance)) {
        // The logger is configured on this path only to report why the running instance could not
        // be reached; either way this launch exits with 0.
        if (!running->unreachable.empty()) {
            vl::log::configure_from_env();
            vl::log::warn("velmorandi_link",
                          "another instance is running, but it could not be asked to show its "
                          "window: {}",
                          running->unreachable);
        }
        return 0;
    }
    auto lock = std::move(std::get<vl::platform::InstanceLock>(instance));

    vl::log::configure_from_env();
    if (!lock.off_reason().empty())
        vl::log::warn("velmorandi_link", "single-instance protection is off: {}",
                      lock.off_reason());

    vl::runtime::WorkerPool runtime;
    vl::shell::Assembly assembly;
    assembly.link_opener = vl::config::kLinkOpenerEnabled;
    assembly.updater =
        vl::app::make_self_updater(vl::shell::update_download_dir(vl::config::kAppIdentifier));
    // Captures runtime by reference, which holds because main never returns: it ends in _exit or
    // abort.
    assembly.commands = [&runtime](vl::shell::ShellHandle& app, vl::shell::ManagedState& state) {
        return vl::app::make_dispatcher(app, state, runtime.executor(),
                                        {.open_uri = {}, .early_driver_probe = true});
    };
    // Built once and captured by reference in the setup hook, so setup sees this BackgroundWork
    // for as long as main runs.
    const vl::app::BackgroundWork work = background_work();
    assembly.setup = [&runtime, &work](vl::shell::Shell& shell) {
        return vl::app::setup(shell, runtime.executor(), work);
    };

    vl::shell::Context context = build_context_on_thread();

    auto shell = vl::shell::Shell::build(std::move(assembly), std::move(context));
    if (!shell)
        invariant_failure(fmt::format("error while running Velmorandi Link: {}", shell.error()));

    // Later launches ask for the window; they are served by the loop like any other event.
    if (lock.fd() >= 0) {
        // Static so the pointer handed to GLib stays valid for the life of the watch; the lock and
        // shell it points at live until _exit.
        struct Listener {
            const vl::platform::InstanceLock* lock;
            vl::shell::Shell* shell;
        };
        static Listener listener{&lock, shell->get()};
        g_unix_fd_add(
            lock.fd(), G_IO_IN,
            [](gint, GIOCondition, gpointer data) -> gboolean {
                auto* l = static_cast<Listener*>(data);
                // Each readable event accepts one request, and a request without a title shows
                // nothing. G_SOURCE_CONTINUE keeps the watch for later launches.
                if (auto title = l->lock->accept_request()) l->shell->show_window_titled(*title);
                return G_SOURCE_CONTINUE;
            },
            &listener);
    }

    auto code = (*shell)->run();
    if (!code)
        invariant_failure(fmt::format("error while running Velmorandi Link: {}", code.error()));
    std::fflush(nullptr);
    // Flushed first because _exit neither flushes stdio buffers nor runs main's destructors or
    // atexit handlers; the process ends with the loop's code.
    _exit(*code);
}
