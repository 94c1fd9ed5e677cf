/*
 * Implements the setup hook and the handlers it installs. setup checks the context's icon, creates
 * the tray, makes closing the main window hide it, creates the shared connection status and
 * wakeup, starts the connection task and network watcher, registers AppState and then starts the
 * firmware watcher, in that order. A missing icon or a failed tray stops setup with an error
 * before any background work starts; a failed network watcher is only logged.
 */
#include "app/setup.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "common/log.hpp"
#include "link/kelvo.hpp"

namespace vl::app {
namespace {

constexpr std::string_view kLogTarget = "velmorandi_link";
constexpr std::string_view kMainLabel = "main";

}  // namespace

void on_tray_icon_event(shell::Shell& shell, const shell::TrayEvent& event) {
    using shell::TrayEvent;
    // Only the left button's release of a click toggles the window; presses and other buttons do
    // nothing.
    if (event.kind != TrayEvent::Kind::Click || event.button != TrayEvent::Button::Left ||
        event.state != TrayEvent::State::Up)
        return;
    if (!shell.has_window(kMainLabel)) return;
    // A visibility that cannot be read counts as hidden, so the window is shown and focused.
    if (shell.is_visible(kMainLabel).value_or(false)) {
        shell.hide_window(kMainLabel);
    } else {
        shell.show_window(kMainLabel);
        shell.focus_window(kMainLabel);
    }
}

void on_menu_event(shell::ShellHandle& app, std::string_view item_id) {
    if (item_id == "quit") app.request_exit(0);
}

bool on_window_event(shell::Shell& shell, std::string_view label) {
    shell.hide_window(label);
    return true;
}

std::expected<void, std::string> setup(shell::Shell& shell, const asio::any_io_executor& runtime,
                                       const BackgroundWork& work) {
    const shell::Context& context = shell.context();
    if (context.default_icon_rgba.empty())
        return std::unexpected(std::string("asset not found: default window icon"));

    shell::TrayConfig tray;
    tray.icon_rgba = context.default_icon_rgba;
    tray.icon_size = context.default_icon_size;
    tray.tooltip = context.identity.product_name;
    tray.menu = {{"quit", "Quit"}};
    // The menu stays off left click, leaving left click to the toggle in on_tray_icon_event.
    tray.menu_on_left_click = false;
    tray.on_tray_event = [&shell](const shell::TrayEvent& event) {
        on_tray_icon_event(shell, event);
    };
    tray.on_menu_event = [&shell](std::string_view id) { on_menu_event(shell, id); };
    if (auto created = shell.create_tray(std::move(tray)); !created) return created;

    if (shell.has_window(kMainLabel))
        shell.on_close_requested(kMainLabel,
                                 [&shell] { return on_window_event(shell, kMainLabel); });

    auto wakeup = std::make_shared<runtime::ConnectionWakeup>();
    // Starts Disconnected toward the default host; the same handle goes to the connection task and
    // into AppState.
    auto connection = runtime::make_shared_value(link::ConnectionStatus{
        link::ConnectionState::Disconnected, std::string(link::DEFAULT_DEVICE_HOST), {}});

    // Spawned detached on the runtime executor; setup does not wait for it.
    if (work.connection_task)
        asio::co_spawn(runtime, work.connection_task(shell, connection, wakeup), asio::detached);

    if (work.start_network_watcher) {
        if (auto started = work.start_network_watcher(wakeup, shell.state()); !started)
            log::warn(kLogTarget, "Failed to start network watcher: {}", started.error());
    }

    auto firmware = runtime::make_shared_value(firmware::FirmwareStatus{});
    shell.state().manage(std::make_shared<AppState>(AppState{connection, firmware}));

    if (work.firmware_watcher) {
        // Read back from managed state right after managing it, so the firmware watcher gets the
        // connection handle stored in AppState.
        auto registered = shell.state().get<AppState>();
        asio::co_spawn(runtime,
                       work.firmware_watcher(shell, registered->connection_status, firmware),
                       asio::detached);
    }
    return {};
}

}  // namespace vl::app
